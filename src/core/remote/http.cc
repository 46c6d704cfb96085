/*
 * Sends one HTTP/1.1 request with a bearer token and a JSON body, and turns the reply into parsed
 * JSON or an error text. http_request checks the caller's strings and picks plain TCP or TLS with
 * server_endpoint. It then builds the request bytes, resolves and connects with split_authority
 * and connect_to, and exchanges the bytes either directly (send_all, receive_all) or through
 * tls_exchange. Both paths end in read_response, which checks UTF-8, reads the status code and
 * parses the body. complete_by_content_length is consulted only on the TLS path, when the stream
 * ended without close_notify.
 */
#include "remote/http.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decimal.h"
#include "error.h"
#include "storage/file_io.h"
#include "utf8.h"

namespace vesk::remote {

// The cast to unsigned char matters: with a signed char, every UTF-8 byte of 0x80 or above would
// be negative, fall below 0x20 and be rejected.
bool has_control_character(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

namespace {

// Caps the bytes kept from one response on both paths, and is also the largest Content-Length that
// complete_by_content_length accepts.
constexpr std::size_t kMaxResponse = std::size_t{64} * 1024 * 1024;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> os_fail(int errnum) { return fail(system_error_description(errnum)); }

// Rounds up so that 0.4 ms left becomes a 1 ms wait rather than a 0 that makes poll return at
// once; larger values are clamped to what poll's int can hold.
int poll_millis(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// For example, 2.5 s becomes 2'500'000 µs, which gives tv_sec 2 and tv_usec 500'000.
timeval to_timeval(std::chrono::nanoseconds limit) {
  auto us = std::chrono::ceil<std::chrono::microseconds>(limit).count();
  if (us < 1) us = 1;  // a zero timeval would mean "no limit"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return tv;
}

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint64_t port = 0;
};

// Splits at the last colon so that an IPv6 literal keeps its inner colons: "[::1]:8080" gives host
// "::1" and port 8080. A string with no colon, such as "example.com", fails because there is no
// default port.
std::expected<HostPort, std::string> split_authority(const std::string& authority) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return fail("invalid socket address");
  std::string host = authority.substr(0, colon);
  const auto port_number = parse_decimal(authority.substr(colon + 1), 65535);
  if (!port_number) return fail("invalid socket address");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::move(host), *port_number};
}

// Connects without blocking so that the connect itself can be bounded by `limit`. It then makes
// the socket blocking again with SO_RCVTIMEO and SO_SNDTIMEO, so every later send and recv is
// bounded by the same `limit`.
std::expected<UniqueFd, std::string> connect_to(const HostPort& target, const std::string& authority,
                                                std::chrono::nanoseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(target.port);
  const int rc = ::getaddrinfo(target.host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return os_fail(errno);
    return fail(::gai_strerror(rc));
  }
  if (found == nullptr) return fail("could not resolve server " + authority);

  // Only the first address is tried.
  const int family = found->ai_family;
  const int socktype = found->ai_socktype;
  const int protocol = found->ai_protocol;
  sockaddr_storage address{};
  const socklen_t address_len = found->ai_addrlen;
  // The address and its parameters are copied out first because freeaddrinfo releases `found` on
  // the next line.
  std::memcpy(&address, found->ai_addr, address_len);
  ::freeaddrinfo(found);

  UniqueFd fd(::socket(family, socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) return os_fail(errno);

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), address_len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the connect
    // continues in the background; both are finished by the poll below.
    if (errno != EINPROGRESS && errno != EINTR) return os_fail(errno);
    pollfd p{fd.get(), POLLOUT, 0};
    // The deadline is fixed once, so retries after EINTR do not stretch the total wait past
    // `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return os_fail(ETIMEDOUT);
      const int n = ::poll(&p, 1, poll_millis(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail(errno);
      }
      if (n == 0) return os_fail(ETIMEDOUT);
      break;
    }
    // Writability only says the connect attempt ended; SO_ERROR tells whether it failed, for
    // example with ECONNREFUSED.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return os_fail(errno);
    if (so_error != 0) return os_fail(so_error);
  }

  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Without clearing O_NONBLOCK, recv in receive_all would return EAGAIN at once instead of
  // waiting up to SO_RCVTIMEO.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_fail(errno);
  const timeval tv = to_timeval(limit);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_fail(errno);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return os_fail(errno);
  return fd;
}

// Reads until the server closes (recv returns 0), as "Connection: close" asks. A receive timeout
// shows up as a recv error and is returned as that error's text.
std::expected<std::string, std::string> receive_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return out;
    // Checked before appending, so `out` never grows past kMaxResponse.
    if (out.size() + static_cast<std::size_t>(n) > kMaxResponse) return fail("HTTP response larger than 64 MiB");
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The status code: the second white-space separated word of the status line.
std::expected<std::uint32_t, std::string> status_code(std::string_view head) {
  // Only the first line is read: in "HTTP/1.1 404 Not Found" the first word is skipped and "404"
  // is parsed.
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0;
  const auto next_word = [&]() -> std::string_view {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    return line.substr(start, i - start);
  };
  (void)next_word();
  const auto code = parse_decimal(next_word(), 65535);
  if (!code) return fail("invalid HTTP status line");
  return static_cast<std::uint32_t>(*code);
}

// An "error" key takes precedence even when it is not a string: {"error": 5, "message": "x"} gives
// the generic text, not "x".
std::string failure_message(const json::Value& value) {
  if (!value.is<json::Object>()) return "HTTP request failed";
  if (const json::Value* error = value.find("error")) {
    return error->is<std::string>() ? error->as<std::string>() : "HTTP request failed";
  }
  if (const json::Value* message = value.find("message"); message && message->is<std::string>()) {
    return message->as<std::string>();
  }
  return "HTTP request failed";
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string server_authority(std::string_view server) {
  std::string_view s = trim_unicode_space(server);
  constexpr std::string_view kScheme = "http://";
  while (s.starts_with(kScheme)) s.remove_prefix(kScheme.size());
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

ServerEndpoint server_endpoint(std::string_view server) {
  std::string_view s = trim_unicode_space(server);
  constexpr std::string_view kTlsScheme = "https://";
  // Only the https case strips here; any other string goes to server_authority as given, which
  // trims it itself.
  if (!s.starts_with(kTlsScheme)) return ServerEndpoint{server_authority(server), false};
  s.remove_prefix(kTlsScheme.size());
  while (s.ends_with('/')) s.remove_suffix(1);
  return ServerEndpoint{std::string(s), true};
}

// For example, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}" has two body bytes after the blank
// line, so it counts as complete. A head with no Content-Length gives false.
bool complete_by_content_length(std::string_view response) {
  const std::size_t split = response.find("\r\n\r\n");
  if (split == std::string_view::npos) return false;
  const std::size_t body_size = response.size() - split - 4;
  std::string_view head = response.substr(0, split);
  // Past the status line: one header per line.
  const std::size_t first_end = head.find('\n');
  // A head of only a status line has no headers, so `declared` stays false.
  head = first_end == std::string_view::npos ? std::string_view() : head.substr(first_end + 1);
  bool declared = false;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(line.substr(0, colon), "content-length")) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Digits only: parse_decimal would also take a "+", which HTTP does not.
    if (value.empty() || value.front() == '+') return false;
    // A length above kMaxResponse fails to parse, and the response then counts as incomplete.
    const auto length = parse_decimal(value, kMaxResponse);
    // Every Content-Length line must agree with the body; one that does not
    // means the body was cut or the head is not to be trusted.
    if (!length || *length != body_size) return false;
    declared = true;
  }
  return declared;
}

namespace {

// The request over TLS on a connected socket, and the response read back.
std::expected<json::Value, std::string> tls_exchange(UniqueFd fd, const std::string& host,
                                                     const std::string& authority, std::string_view request,
                                                     std::chrono::nanoseconds limit, const TlsTrust& trust) {
  // Handshake, write and read run in this order, each bounded by `limit`; the fd is owned by the
  // connection from here on.
  auto connection = TlsConnection::handshake(std::move(fd), trust, host, authority, limit);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto sent = connection->write_all(request, limit); !sent) return std::unexpected(std::move(sent.error()));
  auto response = connection->read_all(kMaxResponse, limit);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->over_limit) return fail("HTTP response larger than 64 MiB");
  // A response is accepted when it ended with close_notify or matches its Content-Length;
  // otherwise it may have been cut in transit.
  if (!response->close_notify && !complete_by_content_length(response->bytes)) {
    return fail("truncated response from " + authority +
                ": the connection closed without TLS close_notify and the body does not match its Content-Length");
  }
  return read_response(response->bytes, authority);
}

}  // namespace

std::expected<json::Value, std::string> http_request(std::string_view server, std::string_view token,
                                                     std::string_view method, std::string_view path,
                                                     const json::Value* body, std::chrono::nanoseconds limit,
                                                     const TlsTrust& trust) {
  // Control characters would let a caller inject header lines.
  if (has_control_character(method)) return fail("invalid request: method contains a control character");
  if (has_control_character(path)) return fail("invalid request: path contains a control character");
  if (has_control_character(token)) return fail("invalid request: token contains a control character");
  // A negative `limit` is refused here too, so connect_to never gets a deadline that has already
  // passed.
  if (limit <= std::chrono::nanoseconds::zero()) return fail("cannot set a 0 duration timeout");

  const ServerEndpoint endpoint = server_endpoint(server);
  const std::string& authority = endpoint.authority;
  // With no body the request still carries "Content-Length: 0".
  const std::string payload = body != nullptr ? json::to_string(*body) : std::string();

  std::string request;
  // The request is built once and sent unchanged over plain TCP or TLS.
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(authority).append("\r\n");
  request.append("Authorization: Bearer ").append(token).append("\r\n");
  request.append("Content-Type: application/json\r\n");
  request.append("Content-Length: ").append(std::to_string(payload.size())).append("\r\n");
  request.append("Connection: close\r\n\r\n");
  request.append(payload);

  auto target = split_authority(authority);
  if (!target) return std::unexpected(std::move(target.error()));
  auto fd = connect_to(*target, authority, limit);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The host without IPv6 brackets is what the certificate is checked against.
  if (endpoint.tls) return tls_exchange(std::move(*fd), target->host, authority, request, limit, trust);
  if (auto sent = send_all(fd->get(), request); !sent) return fail(sent.error().detail());
  auto response = receive_all(fd->get());
  // Closes the socket as soon as the whole response is in memory, before parsing.
  fd->reset();
  if (!response) return std::unexpected(std::move(response.error()));
  return read_response(*response, authority);
}

std::expected<json::Value, std::string> read_response(std::string_view response, std::string_view authority) {
  // The head is checked too, not only the JSON body.
  if (!is_valid_utf8(response)) return fail("stream did not contain valid UTF-8");
  const std::size_t split = response.find("\r\n\r\n");
  if (split == std::string_view::npos) return fail("invalid HTTP response");
  const std::string_view head = response.substr(0, split);
  const std::string_view text = response.substr(split + 4);
  auto code = status_code(head);
  if (!code) return std::unexpected(std::move(code.error()));

  // The body is parsed whatever the status, so an error reply whose body is not JSON yields the
  // JSON reader's message and not "HTTP <code>".
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error().message));
  if (*code >= 200 && *code <= 299) return std::move(*value);
  return fail("HTTP " + std::to_string(*code) + " from " + std::string(authority) + ": " + failure_message(*value));
}

}  // namespace vesk::remote
