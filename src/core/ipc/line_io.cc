/*
 * Reads one line from a socket: received chunks are appended until one holds a line feed, and each
 * wait is limited to the time left before the deadline. Whatever follows the line feed in the same
 * chunk is discarded. The line may grow to one byte over `max_bytes`, which is how an overlong
 * line is detected.
 */
#include "ipc/line_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace vesk::ipc {

std::expected<std::string, LineFault> read_line(int fd, std::size_t max_bytes,
                                                std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  std::string line;
  char buffer[8192];
  // Each recv asks for at most max_bytes + 1 − size bytes. With max_bytes 10, a line of 11 bytes
  // without a line feed ends the loop as kTooLong, and a line feed as the 11th byte fails the
  // check below.
  while (line.size() <= max_bytes) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return std::unexpected(LineFault::kTimedOut);
    pollfd readable{fd, POLLIN, 0};
    // Rounding up means a remainder below one millisecond still waits instead of spinning. The cap
    // keeps the timeout within int.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1'000'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(LineFault::kFailed);
    if (ready == 0) continue;  // the deadline is checked above
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - line.size());
    // Not blocking means a readiness report that finds no data cannot hold the read past the
    // deadline; EAGAIN simply goes back to polling.
    const ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return std::unexpected(LineFault::kEnded);
    if (n < 0) return std::unexpected(LineFault::kFailed);
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (const auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      if (line.size() > max_bytes) return std::unexpected(LineFault::kTooLong);
      return line;
    }
    line.append(chunk);
  }
  return std::unexpected(LineFault::kTooLong);
}

}  // namespace vesk::ipc
