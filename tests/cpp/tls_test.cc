// https servers: where a server string points, when a response that ended
// without close_notify is whole, and exchanges with a TLS server on loopback
// whose certificates are made here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote/http.h"
#include "remote/tls.h"
#include "storage/file_io.h"
#include "temp_dir.h"

namespace vesk::remote {
namespace {

using namespace std::chrono_literals;

TEST(TlsEndpointTest, OnlyHttpsMeansTls) {
  const struct {
    std::string server;
    std::string authority;
    bool tls;
  } cases[] = {
      {"https://host:443", "host:443", true},
      {" \thttps://127.0.0.1:8443//\n", "127.0.0.1:8443", true},
      {"\xC2\xA0https://[::1]:1/", "[::1]:1", true},
      {"https://host", "host", true},  // no port: the connect refuses it, as for http
      {"https://", "", true},
      {"host:80", "host:80", false},
      {"http://http://host:80/", "host:80", false},
      {"http://https://host:1", "https://host:1", false},  // only a leading https:// asks for TLS
      {"HTTPS://host:1", "HTTPS://host:1", false},
      {"https:/host:1", "https:/host:1", false},
  };
  for (const auto& c : cases) {
    const ServerEndpoint endpoint = server_endpoint(c.server);
    EXPECT_EQ(endpoint.authority, c.authority) << c.server;
    EXPECT_EQ(endpoint.tls, c.tls) << c.server;
  }
}

// A response is whole only when its head ends with a blank line and its Content-Length equals the
// exact body length. The header name is matched without regard to case, and the value is trimmed
// of spaces and tabs. Repeated headers must agree, and leading zeros pass. A sign, trailing text,
// an empty value or a number too large to hold all fail.
TEST(TlsEndpointTest, WholeResponseNeedsContentLengthOfTheBody) {
  const struct {
    std::string response;
    bool whole;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:\t2 \r\n\r\n{}", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 002\r\n\r\n{}", true},
      {"HTTP/1.1 200 OK\r\n\r\n{}", false},                           // nothing declared
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n{}", false},      // cut short
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n{}", false},      // more than declared
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\n{}", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n{}", false},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n{}", false},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 2\r\n\r\n{}", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false},            // the head never ended
      {"Content-Length: 2\r\n\r\n{}", false},                         // that line is the status line
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_by_content_length(c.response), c.whole) << c.response;
}

// -- certificates -----------------------------------------------------------

struct KeyFree {
  // Deleters, so that unique_ptr releases each OpenSSL object with its own free function.
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using ServerContext = std::unique_ptr<SSL_CTX, ContextFree>;

// A private key and the certificate carrying its public half; both are freed together when the
// Identity is destroyed.
struct Identity {
  Key key;
  Cert cert;
};

// Builds an extension from OpenSSL's config-string syntax. Issuer and subject are set in the
// context so that values such as "hash" for the subject key identifier can be computed. The
// extension is appended at the end (-1); X509_add_ext stores a copy, so the built one is freed
// here. A value that cannot be parsed fails the test through ASSERT, which only returns from this
// function.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  ASSERT_NE(extension, nullptr) << value;
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A CA (null `issuer`: self-signed) or a server certificate for `names`.
Identity make_identity(const char* common_name, const Identity* issuer, const char* names, long serial) {
  Identity made{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  X509* cert = made.cert.get();
  // Version value 2 encodes X.509 v3, the version that can carry extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour in the past until two days ahead, so a certificate made now is already
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate names itself as issuer and is signed with its own key.
  // Otherwise it takes the issuer's subject as issuer name and is signed with the issuer's key.
  X509* signer = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // The CA gets critical constraints and key usage that let it sign certificates. Server
  // certificates are marked non-CA and carry `names` as subjectAltName, which the host check
  // matches against.
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, names);
  }
  X509_sign(cert, issuer != nullptr ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

// Writes PEM into a memory BIO and copies the bytes out before freeing it, because
// BIO_get_mem_data only points into the BIO's own buffer.
std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// Made once: key generation and signing are the slow part.
struct Pki {
  Identity ca = make_identity("vesk test CA", nullptr, nullptr, 1);
  Identity server = make_identity("server", &ca, "IP:127.0.0.1,DNS:localhost", 2);
  Identity elsewhere = make_identity("elsewhere", &ca, "IP:10.0.0.1,DNS:elsewhere.example", 3);
  Identity stranger_ca = make_identity("stranger CA", nullptr, nullptr, 4);
  Identity stranger = make_identity("stranger", &stranger_ca, "IP:127.0.0.1", 5);

  // A function-local static is built once, on first call, and C++ makes that initialisation
  // thread-safe, so every test shares these keys.
  static const Pki& get() {
    static const Pki pki;
    return pki;
  }
};

// The server presents only its own certificate with no chain, so a client can verify it only by
// trusting the issuing CA itself.
ServerContext server_context(const Identity& identity) {
  ServerContext context(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(context.get(), identity.cert.get());
  SSL_CTX_use_PrivateKey(context.get(), identity.key.get());
  return context;
}

UniqueFd listen_loopback(std::uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 64), 0);
  socklen_t len = sizeof address;
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &len), 0);
  port = ntohs(address.sin_port);
  return fd;
}

// Serves `connections` connections one after the other: handshake, read one
// request (head plus Content-Length bytes), answer `response`, then close,
// with or without close_notify. Records the requests it read.
class TlsServer {
 public:
  // port_ is declared before listener_, so it already exists when listen_loopback writes the
  // chosen port into it. The thread starts in the body, after every member, requests_ included, is
  // constructed.
  TlsServer(const Identity& identity, std::string response, bool close_notify, int connections = 1)
      : context_(server_context(identity)), listener_(listen_loopback(port_)) {
    // A client that gave up must not kill the test process by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // The response is moved into the thread. Connections are served strictly one after another,
    // never in parallel.
    thread_ = std::thread([this, response = std::move(response), close_notify, connections] {
      for (int i = 0; i < connections; ++i) serve_one(response, close_notify);
    });
  }
  // Shutting the listener down makes a pending accept4 fail. A thread still waiting for a client
  // that never came then returns and can be joined.
  ~TlsServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the server to finish.
  const std::vector<std::string>& requests() {
    // Joining first means requests_ is read only once the thread can no longer append to it. Until
    // every expected connection has been served or refused, this call waits.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  // A failed accept or handshake ends the connection quietly, so a client that rejects the
  // certificate leaves no recorded request.
  void serve_one(const std::string& response, bool close_notify) {
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    // A ten-second receive timeout stops a client that sends nothing more from holding the server
    // thread.
    const timeval tv{10, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context_.get()));
    SSL_set_fd(ssl.get(), conn.get());
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    std::string request;
    char buffer[4096];
    for (;;) {
      // The body starts at end + 4. For example, a head whose blank line starts at 100 with
      // Content-Length: 5 needs 109 bytes before reading stops. Only the exact spelling
      // "Content-Length: " is searched for.
      const std::size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = request.find("Content-Length: ");
        if (request.size() >= end + 4 + std::stoul(request.substr(at + 16))) break;
      }
      // A result of zero or less, whether from a close, an error or the timeout, ends the loop
      // with whatever was read.
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    requests_.push_back(request);
    SSL_write(ssl.get(), response.data(), static_cast<int>(response.size()));
    // Without close_notify the connection is just closed when ssl and then conn are destroyed; the
    // truncation cases rely on this.
    if (close_notify) SSL_shutdown(ssl.get());
    // Empties this thread's OpenSSL error queue so that errors from one connection do not surface
    // in the next.
    ERR_clear_error();
  }

  ServerContext context_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  std::thread thread_;
  std::vector<std::string> requests_;
};

class TlsExchangeTest : public testing::TempDirTest {
 protected:
  // Writes the test CA to ca.pem and loads it as the trust most exchanges use. If the file fails
  // to load, the test stops.
  void SetUp() override {
    TempDirTest::SetUp();
    ca_file_ = path("ca.pem");
    testing::write_file(ca_file_, pem_of(Pki::get().ca.cert.get()));
    auto trust = TlsTrust::from_ca_file(ca_file_);
    ASSERT_TRUE(trust) << trust.error();
    trust_ = *trust;
  }

  // Sends GET /timers with token tok and no body, giving the client `limit` as its time bound.
  std::expected<json::Value, std::string> get(const std::string& server, const TlsTrust& trust,
                                              std::chrono::nanoseconds limit = 10s) {
    return http_request(server, "tok", "GET", "/timers", nullptr, limit, trust);
  }

  std::string ca_file_;
  TlsTrust trust_;
};

// A 200 response whose nine-byte JSON body matches its Content-Length.
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"n\":[1]}";

// Whether or not the server ends with close_notify, the bytes sent over TLS must be exactly the
// plain HTTP request, with Host set to the address and Connection: close.
TEST_F(TlsExchangeTest, RequestBytesAreThoseOfPlainHttp) {
  for (const bool close_notify : {false, true}) {
    TlsServer server(Pki::get().server, kAnswer, close_notify);
    auto result = get("https://" + server.authority() + "/", trust_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, json::Value(json::Object{{"n", json::Array{1}}}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /timers HTTP/1.1\r\nHost: " + server.authority() +
                                        "\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\n"
                                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

// Three refusals: a chain to an untrusted CA; the test CA's server checked against the system
// store (a default TlsTrust); and a trusted certificate whose subjectAltName lacks 127.0.0.1.
// OpenSSL's verify reason appears in parentheses. The handshake never completes, so the server
// records no request.
TEST_F(TlsExchangeTest, UnverifiedServersAreRefused) {
  const struct {
    const Identity* identity;
    bool system_store;
    std::string finding;
  } cases[] = {
      {&Pki::get().stranger, false, "unable to get local issuer certificate"},
      {&Pki::get().server, true, "unable to get local issuer certificate"},
      {&Pki::get().elsewhere, false, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    TlsServer server(*c.identity, kAnswer, true);
    auto result = get("https://" + server.authority(), c.system_store ? TlsTrust() : trust_);
    ASSERT_FALSE(result) << c.finding;
    EXPECT_EQ(result.error(),
              "TLS handshake with " + server.authority() + " failed: certificate verify failed (" + c.finding + ")");
    EXPECT_TRUE(server.requests().empty()) << c.finding;
  }
}

// Without close_notify, a body is accepted only if it matches its Content-Length; 90 declared
// against 9 sent is refused. With close_notify, a response without Content-Length is taken as
// ending at the close.
TEST_F(TlsExchangeTest, CloseWithoutCloseNotifyNeedsTheWholeDeclaredBody) {
  const struct {
    std::string response;
    bool close_notify;
    bool accepted;
  } cases[] = {
      {kAnswer, false, true},
      {"HTTP/1.1 200 OK\r\n\r\n{\"n\":[1]}", true, true},
      {"HTTP/1.1 200 OK\r\n\r\n{\"n\":[1]}", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"n\":[1]}", false, false},
  };
  for (const auto& c : cases) {
    TlsServer server(Pki::get().server, c.response, c.close_notify);
    auto result = get("https://" + server.authority(), trust_);
    if (c.accepted) {
      ASSERT_TRUE(result) << c.response << ": " << result.error();
      EXPECT_EQ(*result, json::Value(json::Object{{"n", json::Array{1}}}));
    } else {
      ASSERT_FALSE(result) << c.response;
      EXPECT_EQ(result.error(), "truncated response from " + server.authority() +
                                    ": the connection closed without TLS close_notify and the body does not "
                                    "match its Content-Length");
    }
  }
}

// Nothing ever accepts from this listener, but the kernel still completes connections into its
// backlog. The TCP connect succeeds, and only the handshake runs into the 200 ms limit.
TEST_F(TlsExchangeTest, SilentServerEndsTheHandshakeAtTheLimit) {
  // The kernel completes the connection; nobody ever answers the ClientHello.
  std::uint16_t port = 0;
  const UniqueFd listener = listen_loopback(port);
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  auto result = get("https://" + authority, trust_, 200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "TLS handshake with " + authority + " failed: Connection timed out (os error 110)");
}

TEST_F(TlsExchangeTest, ThreadsShareOneTrust) {
  constexpr int kThreads = 8;
  // Each server expects kThreads connections, and each thread makes exactly one call to each.
  // Every server therefore gets all its connections and can finish.
  TlsServer server(Pki::get().server, kAnswer, false, kThreads);
  TlsServer refusing(Pki::get().server, kAnswer, false, kThreads);
  std::vector<std::string> errors(2 * kThreads);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so `errors` is read
    // only after all threads have written. Thread i writes only slots 2i and 2i+1.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto ok = get("https://" + server.authority(), trust_);
        errors[2 * i] = ok ? "" : ok.error();
        // The system store, made on first use by whichever thread comes first.
        auto refused = get("https://" + refusing.authority(), TlsTrust());
        // Only the text from "certificate" on is kept, since the start of the message holds the
        // server's port.
        errors[2 * i + 1] = refused ? "accepted" : refused.error().substr(refused.error().find("certificate"));
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[2 * i], "");
    EXPECT_EQ(errors[2 * i + 1], "certificate verify failed (unable to get local issuer certificate)");
  }
  EXPECT_EQ(server.requests().size(), std::size_t{kThreads});
}

// Each case must fail with the full path and a specific reason. path("") names the test directory
// itself with a trailing slash, and the name with an embedded NUL is built with an explicit length
// of 8.
TEST_F(TlsExchangeTest, CaFilesThatCannotBeLoaded) {
  testing::write_file(path("text.pem"), "not a certificate\n");
  testing::write_file(path("broken.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // A valid certificate followed by 16 << 20 newline bytes, which puts the file over 16 MiB.
  testing::write_file(path("big.pem"), pem_of(Pki::get().ca.cert.get()) + std::string(16 << 20, '\n'));
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {
      {"missing.pem", "No such file or directory (os error 2)"},
      {"text.pem", "it holds no PEM certificate"},
      {"broken.pem", "wrong tag"},
      {"big.pem", "larger than 16 MiB"},
      {"", "not a regular file"},  // the directory itself
      {std::string("ca.pem\0x", 8), "the path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto trust = TlsTrust::from_ca_file(path(c.name));
    ASSERT_FALSE(trust) << c.name;
    EXPECT_EQ(trust.error(), "cannot load CA file " + path(c.name) + ": " + c.reason);
  }
}

}  // namespace
}  // namespace vesk::remote
