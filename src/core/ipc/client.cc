/*
 * Makes one control-channel round trip for another process: it reads the directory's token file,
 * connects to the Unix socket or else to the TCP address in the port file, sends the auth-wrapped
 * request line, and reads and parses one reply line. A missing token, no connection, a peer that
 * closes while the request is sent or before any reply arrives, all become the single kNoOwner
 * error that no_owner recognises. Other failures become IPC errors with a detail. An error reply
 * from the engine is still a successful call.
 */
#include "ipc/client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <memory>

#include "ipc/line_io.h"
#include "storage/event_log.h"
#include "storage/file_io.h"
#include "utf8.h"

namespace vesk::ipc {
namespace {

// Replies as long as a history of many runs: far beyond any honest one,
// and still a bound on what a stranger on the port can make us hold.
constexpr std::size_t kMaxReplyLine = 256u * 1024 * 1024;

// no_owner compares whole errors for equality, so every path meaning that nobody is there must
// return exactly this value.
EngineError nobody() { return EngineError::ipc(std::string(kNoOwner)); }

// Sending and connecting give up after `patience` as well, so that an
// owner whose backlog is full cannot hold the caller.
void set_send_timeout(int fd, std::chrono::milliseconds patience) {
  // Splits the duration for timeval. For example, 1500 ms gives 1 second and a remainder of 500
  // ms, which is 500000 microseconds, so the microsecond field always stays below one second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(patience);
  const timeval limit{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>((patience - seconds).count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

UniqueFd connect_unix(const std::string& path, std::chrono::milliseconds patience) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path would leave no room for its terminating zero. The empty descriptor
  // sends call on to the TCP fallback.
  if (path.size() >= sizeof address.sun_path) return {};
  path.copy(address.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  set_send_timeout(fd.get(), patience);
  int connected;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  // A missing socket file or a refused connection gives an empty descriptor, not an error, because
  // the caller only needs to know whether it may try TCP.
  return connected == 0 ? std::move(fd) : UniqueFd();
}

// The port file holds "host:port", "[v6 host]:port" for IPv6.
UniqueFd connect_tcp(const std::string& port_path, std::chrono::milliseconds patience) {
  auto text = read_file(port_path);
  if (!text) return {};
  const std::string_view address = trim_unicode_space(*text);
  // Searching from the right keeps the colons of an IPv6 host in the host part. "[::1]:4000"
  // splits into "[::1]" and "4000", and the brackets are then stripped to "::1".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string host_text(host);
  const std::string port_text(address.substr(colon + 1));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric flags mean no name lookup is made: a host name or service name in the file fails
  // resolution and counts as no owner.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found) != 0 || found == nullptr) return {};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  // Addresses are tried in the order getaddrinfo returns them, and the first successful connect
  // wins.
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    set_send_timeout(fd.get(), patience);
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
  }
  return {};
}

}  // namespace

Result<Reply> call(const std::string& data_dir, const IpcRequest& request, std::chrono::milliseconds patience) {
  // The deadline is fixed before reading the token and connecting, so the wait for the reply gets
  // only what those steps left of `patience`.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Without a token no engine has ever served the directory.
  auto token = read_file(join_path(data_dir, "vesk.token"));
  if (!token) return std::unexpected(nobody());
  UniqueFd connection = connect_unix(join_path(data_dir, "vesk.sock"), patience);
  if (!connection) connection = connect_tcp(join_path(data_dir, "vesk.port"), patience);
  if (!connection) return std::unexpected(nobody());

  // The token is trimmed the same way the server trims the file when it loads it, so a trailing
  // line feed in vesk.token does not make the tokens differ.
  if (auto sent = send_all(connection.get(), auth_request_line(trim_unicode_space(*token), request)); !sent) {
    // An owner that closed the connection as we spoke is going away.
    if (sent.error() == EngineError::io_errno(EPIPE) || sent.error() == EngineError::io_errno(ECONNRESET)) {
      return std::unexpected(nobody());
    }
    return std::unexpected(EngineError::ipc("could not send the request: " + sent.error().detail()));
  }
  // kMaxReplyLine bounds how much a peer can make this process buffer before a line feed arrives.
  auto line = read_line(connection.get(), kMaxReplyLine, deadline);
  if (!line) {
    switch (line.error()) {
      // A connection closed before the reply's line feed is taken as an owner on its way out, not
      // as a broken reply.
      case LineFault::kEnded: return std::unexpected(nobody());
      case LineFault::kTooLong: return std::unexpected(EngineError::ipc("the reply is too long"));
      case LineFault::kTimedOut:
        return std::unexpected(EngineError::ipc("no reply within " + std::to_string(patience.count()) + " ms"));
      case LineFault::kFailed: return std::unexpected(EngineError::ipc("reading the reply failed"));
    }
  }
  // A reply whose status is "error" still parses, and it is returned as a successful result with
  // ok false.
  auto reply = parse_reply(*line);
  if (!reply) return std::unexpected(EngineError::ipc("the reply is not a control channel reply"));
  return std::move(*reply);
}

bool no_owner(const EngineError& error) { return error == nobody(); }

}  // namespace vesk::ipc
