// TLS for "https://" servers: which certificates a server's chain must lead
// to, and one client connection over an already connected socket.
//
// OpenSSL stays inside tls.cc: the connection feeds OpenSSL through memory
// buffers and does the socket I/O itself, so that every wait is bounded by a
// deadline and a peer that has gone away is an error value, never a SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "storage/file_io.h"

struct ssl_ctx_st;
struct ssl_st;

namespace vesk::remote {

// The trust anchors for verifying servers. Copies share one OpenSSL context,
// which is never changed after it is made: any number of threads may connect
// with the same one at once.
class TlsTrust {
 public:
  // The system's certificate store, loaded once per process on first use.
  TlsTrust() = default;

  // Only the certificates of the PEM file at `path` (any number of them). A
  // file that cannot be read, is not a regular file, is larger than 16 MiB or
  // holds no certificate is an error: "cannot load CA file PATH: REASON",
  // REASON being the system's or OpenSSL's where they have one.
  static std::expected<TlsTrust, std::string> from_ca_file(const std::string& path);

 private:
  friend class TlsConnection;
  std::shared_ptr<ssl_ctx_st> context_;  // null: the system store
};

// How a TLS response ended.
struct TlsResponse {
  std::string bytes;
  // The server sent close_notify before closing; without it a response may
  // have been cut short by anyone on the path.
  bool close_notify = false;
  // Reading stopped because more than the caller's maximum arrived.
  bool over_limit = false;
};

// A client connection after a completed handshake with a verified peer.
class TlsConnection {
 public:
  // Verifies the peer's chain against `trust` and its certificate against
  // `host` (a name, sent as SNI too, or an IP literal), with TLS 1.2 at
  // least. The whole handshake must end within `limit`. Errors read "TLS
  // handshake with AUTHORITY failed: REASON"; a failed verification names
  // the verifier's finding: "certificate verify failed (self-signed
  // certificate in certificate chain)".
  static std::expected<TlsConnection, std::string> handshake(UniqueFd fd, const TlsTrust& trust,
                                                             const std::string& host, std::string_view authority,
                                                             std::chrono::nanoseconds limit);

  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;
  ~TlsConnection();

  // Each wait for the socket is bounded by `limit`, as every single send and
  // receive is on a plain connection.
  std::expected<void, std::string> write_all(std::string_view bytes, std::chrono::nanoseconds limit);
  // Reads until the server closes; more than `max_bytes` is an error.
  std::expected<TlsResponse, std::string> read_all(std::size_t max_bytes, std::chrono::nanoseconds limit);

 private:
  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };
  TlsConnection(UniqueFd fd, std::unique_ptr<ssl_st, SslFree> ssl, std::string authority);

  UniqueFd fd_;
  std::unique_ptr<ssl_st, SslFree> ssl_;
  std::string authority_;
  bool peer_closed_ = false;  // the socket read its end of stream
};

}  // namespace vesk::remote
