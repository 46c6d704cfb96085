#include "remote/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "error.h"

namespace vesk::remote {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using UniqueContext = std::unique_ptr<SSL_CTX, ContextFree>;
using UniqueBio = std::unique_ptr<BIO, BioFree>;

// The text of the thread's OpenSSL error queue, which is emptied. The oldest
// entry is the cause; the later ones are the callers that passed it on.
std::string take_openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  if (ERR_SYSTEM_ERROR(code)) return system_error_description(ERR_GET_REASON(code));
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

std::expected<UniqueContext, std::string> new_client_context() {
  UniqueContext context(SSL_CTX_new(TLS_client_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    return fail("cannot create a TLS context: " + take_openssl_reason());
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

// Made on first use and never freed: a request on another thread may still
// be using it while the process exits.
std::expected<SSL_CTX*, std::string> system_context() {
  static const std::expected<SSL_CTX*, std::string> made = []() -> std::expected<SSL_CTX*, std::string> {
    auto context = new_client_context();
    if (!context) return std::unexpected(std::move(context.error()));
    if (SSL_CTX_set_default_verify_paths(context->get()) != 1) {
      return fail("cannot load the system's certificate store: " + take_openssl_reason());
    }
    return context->release();
  }();
  return made;
}

constexpr std::size_t kMaxCaFile = std::size_t{16} * 1024 * 1024;

// The bytes of a CA file. Only a regular file of a bounded size: a FIFO would
// block and a device such as /dev/zero would never end.
std::expected<std::string, std::string> read_ca_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("the path contains a NUL byte");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(system_error_description(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_error_description(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_description(errno));
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > kMaxCaFile) return fail("larger than 16 MiB");
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

// Adds every certificate of a PEM text to the context's trust anchors.
std::expected<void, std::string> add_certificates(SSL_CTX* context, const std::string& pem) {
  ERR_clear_error();
  UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // An encrypted private key in the file must not make OpenSSL ask for a
  // passphrase on the terminal: there is none to give.
  const auto no_passphrase = [](char*, int, int, void*) { return -1; };
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!infos) {
    std::string reason = take_openssl_reason();
    return fail(reason.empty() ? "not a PEM file" : reason);
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) != 1) return fail(take_openssl_reason());
    ++added;
  }
  ERR_clear_error();  // what the reader left behind at the end of the text
  if (added == 0) return fail("it holds no PEM certificate");
  return {};
}

bool is_ip_literal(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

int poll_millis(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Until the socket is ready for `events` (or has an error or hang-up that
// the next call reports), at most until `deadline`.
std::expected<void, std::string> wait_ready(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail(system_error_description(ETIMEDOUT));
    const int n = ::poll(&p, 1, poll_millis(left));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(system_error_description(errno));
  }
}

// When a wait for the socket must end: a fixed point for the handshake as a
// whole, a fresh limit for each wait when reading and writing.
struct Budget {
  std::chrono::nanoseconds each;
  bool whole;
  Clock::time_point end;

  static Budget total(std::chrono::nanoseconds limit) { return {limit, true, Clock::now() + limit}; }
  static Budget per_wait(std::chrono::nanoseconds limit) { return {limit, false, {}}; }
  Clock::time_point next() const { return whole ? end : Clock::now() + each; }
};

// What an OpenSSL call ended with: rc > 0 is success; otherwise `code` is
// SSL_get_error's and `reason` the text for the caller's message.
struct Step {
  int rc = 0;
  int code = SSL_ERROR_NONE;
  unsigned long first_error = 0;
  std::string reason;
};

}  // namespace

void TlsConnection::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

std::expected<TlsTrust, std::string> TlsTrust::from_ca_file(const std::string& path) {
  auto context = new_client_context();
  if (!context) return std::unexpected(std::move(context.error()));
  auto pem = read_ca_file(path);
  auto added = pem ? add_certificates(context->get(), *pem) : std::unexpected(std::move(pem.error()));
  if (!added) return fail("cannot load CA file " + path + ": " + added.error());
  TlsTrust trust;
  trust.context_ = std::shared_ptr<SSL_CTX>(context->release(), ContextFree{});
  return trust;
}

TlsConnection::TlsConnection(UniqueFd fd, std::unique_ptr<ssl_st, SslFree> ssl, std::string authority)
    : fd_(std::move(fd)), ssl_(std::move(ssl)), authority_(std::move(authority)) {}
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;

namespace {

// OpenSSL reads from and writes to two memory buffers; these move the bytes
// between them and the socket.
class Pump {
 public:
  Pump(int fd, SSL* ssl, bool& peer_closed) : fd_(fd), ssl_(ssl), peer_closed_(peer_closed) {}

  // Runs `op` until it succeeds or fails for good. What OpenSSL wrote goes
  // out after every attempt, on failure too: the alert tells the server why.
  template <typename Op>
  Step run(Op op, const Budget& budget) {
    for (;;) {
      ERR_clear_error();
      Step step;
      step.rc = op();
      if (step.rc <= 0) {
        step.code = SSL_get_error(ssl_, step.rc);
        step.first_error = ERR_peek_error();
        step.reason = take_openssl_reason();
      }
      auto sent = flush(budget);
      if (step.rc > 0 || (step.code != SSL_ERROR_WANT_READ && step.code != SSL_ERROR_WANT_WRITE)) {
        if (step.rc > 0 && !sent) return os_step(std::move(sent.error()));
        return step;
      }
      if (!sent) return os_step(std::move(sent.error()));
      if (step.code == SSL_ERROR_WANT_READ) {
        // After the end of the stream OpenSSL should fail rather than wait;
        // should it wait anyway, reading again would spin for ever.
        if (peer_closed_) return os_step("the server closed the connection");
        if (auto got = receive(budget); !got) return os_step(std::move(got.error()));
      }
    }
  }

 private:
  static Step os_step(std::string reason) { return Step{0, SSL_ERROR_SYSCALL, 0, std::move(reason)}; }

  std::expected<void, std::string> flush(const Budget& budget) {
    BIO* out = SSL_get_wbio(ssl_);
    char buffer[16384];
    for (;;) {
      const int n = BIO_read(out, buffer, sizeof buffer);
      if (n <= 0) return {};
      const char* data = buffer;
      auto left = static_cast<std::size_t>(n);
      while (left > 0) {
        const ssize_t put = ::send(fd_, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
          data += put;
          left -= static_cast<std::size_t>(put);
        } else if (put < 0 && errno == EINTR) {
          continue;
        } else if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          return fail(system_error_description(errno));
        } else if (auto ready = wait_ready(fd_, POLLOUT, budget.next()); !ready) {
          return ready;
        }
      }
    }
  }

  std::expected<void, std::string> receive(const Budget& budget) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        if (BIO_write(SSL_get_rbio(ssl_), buffer, static_cast<int>(n)) != n) return fail("out of memory");
        return {};
      }
      if (n == 0) {
        peer_closed_ = true;
        // From now on an empty buffer is the end of the stream, not "wait".
        BIO_set_mem_eof_return(SSL_get_rbio(ssl_), 0);
        return {};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(system_error_description(errno));
      if (auto ready = wait_ready(fd_, POLLIN, budget.next()); !ready) return ready;
    }
  }

  int fd_;
  SSL* ssl_;
  bool& peer_closed_;
};

}  // namespace

std::expected<TlsConnection, std::string> TlsConnection::handshake(UniqueFd fd, const TlsTrust& trust,
                                                                   const std::string& host,
                                                                   std::string_view authority,
                                                                   std::chrono::nanoseconds limit) {
  const std::string prefix = "TLS handshake with " + std::string(authority) + " failed: ";
  SSL_CTX* context = trust.context_.get();
  if (context == nullptr) {
    auto system = system_context();
    if (!system) return fail(prefix + system.error());
    context = *system;
  }
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
  UniqueBio in(BIO_new(BIO_s_mem()));
  UniqueBio out(BIO_new(BIO_s_mem()));
  if (!ssl || !in || !out) return fail(prefix + take_openssl_reason());
  SSL_set_bio(ssl.get(), in.release(), out.release());

  // The certificate must be for the host the caller named: by address for
  // an IP literal, else by DNS name (also sent as SNI, which the server may
  // need to pick the certificate).
  bool named = false;
  if (host.find('\0') != std::string::npos) {
    return fail(prefix + "invalid host name");
  } else if (is_ip_literal(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1;
  }
  if (!named) {
    std::string reason = take_openssl_reason();
    return fail(prefix + (reason.empty() ? "invalid host name" : reason));
  }
  SSL_set_connect_state(ssl.get());

  TlsConnection connection(std::move(fd), std::move(ssl), std::string(authority));
  SSL* raw = connection.ssl_.get();
  Pump pump(connection.fd_.get(), raw, connection.peer_closed_);
  Step step = pump.run([raw] { return SSL_do_handshake(raw); }, Budget::total(limit));
  const long verified = SSL_get_verify_result(raw);
  if (verified != X509_V_OK) {
    return fail(prefix + "certificate verify failed (" + X509_verify_cert_error_string(verified) + ")");
  }
  if (step.rc <= 0) {
    if (step.reason.empty()) {
      step.reason = connection.peer_closed_ ? "the server closed the connection" : "TLS error";
    }
    return fail(prefix + step.reason);
  }
  // SSL_VERIFY_PEER already refuses a server without a certificate; this is
  // the last line should that ever change.
  if (X509* peer = SSL_get1_peer_certificate(raw)) {
    X509_free(peer);
  } else {
    return fail(prefix + "the server sent no certificate");
  }
  return connection;
}

std::expected<void, std::string> TlsConnection::write_all(std::string_view bytes, std::chrono::nanoseconds limit) {
  // Pieces of at most 1 MiB: OpenSSL's count is an int, and the encrypted
  // copy of each piece is held in memory until it is sent.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  SSL* raw = ssl_.get();
  Pump pump(fd_.get(), raw, peer_closed_);
  const Budget budget = Budget::per_wait(limit);
  while (!bytes.empty()) {
    const int size = static_cast<int>(std::min(bytes.size(), kPiece));
    const Step step = pump.run([raw, bytes, size] { return SSL_write(raw, bytes.data(), size); }, budget);
    if (step.rc <= 0) {
      return fail("TLS write to " + authority_ + " failed: " + (step.reason.empty() ? "TLS error" : step.reason));
    }
    bytes.remove_prefix(static_cast<std::size_t>(step.rc));
  }
  return {};
}

std::expected<TlsResponse, std::string> TlsConnection::read_all(std::size_t max_bytes,
                                                                std::chrono::nanoseconds limit) {
  TlsResponse response;
  SSL* raw = ssl_.get();
  Pump pump(fd_.get(), raw, peer_closed_);
  const Budget budget = Budget::per_wait(limit);
  char buffer[65536];
  for (;;) {
    const Step step = pump.run([raw, &buffer] { return SSL_read(raw, buffer, sizeof buffer); }, budget);
    if (step.rc > 0) {
      if (response.bytes.size() + static_cast<std::size_t>(step.rc) > max_bytes) {
        response.over_limit = true;
        return response;
      }
      response.bytes.append(buffer, static_cast<std::size_t>(step.rc));
      continue;
    }
    if (step.code == SSL_ERROR_ZERO_RETURN) {
      response.close_notify = true;
      return response;
    }
    // The TCP connection ended without close_notify: OpenSSL 3 reports it as
    // an unexpected end of stream, older versions as a bare system error.
    const bool unexpected_eof =
        step.code == SSL_ERROR_SYSCALL ? step.first_error == 0 && step.reason.empty()
                                       : ERR_GET_LIB(step.first_error) == ERR_LIB_SSL &&
                                             ERR_GET_REASON(step.first_error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    if (peer_closed_ && unexpected_eof) return response;
    return fail("TLS read from " + authority_ + " failed: " + (step.reason.empty() ? "TLS error" : step.reason));
  }
}

}  // namespace vesk::remote
