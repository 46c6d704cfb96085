// A minimal HTTP/1.1 client for talking JSON to a remote vesk server.
//
// One request per connection ("Connection: close"); the response is read until
// the server closes. A server given as "https://host:port" is reached over TLS
// (remote/tls.h) with the very same request bytes. Errors are returned as the
// text shown to Python callers.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"
#include "remote/tls.h"

namespace vesk::remote {

// The server string as it goes into the Host header and error texts: white
// space around it trimmed, every leading "http://" and every trailing "/"
// removed.
std::string server_authority(std::string_view server);

// Where a server string points. A string that starts with "https://" (after
// the white space is trimmed) is reached over TLS at the text after it, less
// trailing "/"s; anything else is plain TCP at server_authority().
struct ServerEndpoint {
  std::string authority;  // host:port, also the Host header and the error texts
  bool tls = false;
};
ServerEndpoint server_endpoint(std::string_view server);

// Whether a whole response (head and body) that ended without a TLS
// close_notify can be trusted to be complete: its head declares a
// Content-Length, and exactly that many body bytes arrived. Many servers
// close without close_notify; without this check a response cut short on the
// path would be taken for a whole one.
bool complete_by_content_length(std::string_view response);

// Whether `text` holds a byte below 0x20 or 0x7F: such a byte in a request's
// method, path or token would let a caller write headers of their own.
bool has_control_character(std::string_view text);

// Sends METHOD PATH to `server` with a bearer token and an optional JSON body
// (nullptr: no body), and returns the parsed JSON answer of a 2xx response.
// `limit` bounds the connect, the TLS handshake as a whole and every single
// send and receive. `trust` verifies an https server (unused for plain TCP).
std::expected<json::Value, std::string> http_request(std::string_view server, std::string_view token,
                                                     std::string_view method, std::string_view path,
                                                     const json::Value* body, std::chrono::nanoseconds limit,
                                                     const TlsTrust& trust = TlsTrust());

// The answer of a whole response as received (the server closed the
// connection after it): the JSON body of a 2xx status, else the error text
// ("HTTP 404 from <authority>: <the body's error>", "invalid HTTP response",
// a JSON reader's message, ...). No network: the part that reads what a
// server sent, so that it can be tested and fuzzed alone.
std::expected<json::Value, std::string> read_response(std::string_view response, std::string_view authority);

}  // namespace vesk::remote
