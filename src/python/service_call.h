// One exchange with the remote scheduling service, as Client and Worker make
// it, with the outcome turned into Python's terms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "py_ref.h"
#include "remote/tls.h"

namespace vesk::py {

// Sends the request and returns the service's JSON answer. A token with a
// control character is refused with ValueError before anything is sent; a
// failed exchange or a status outside 2xx raises RuntimeError with its text.
// nullopt when an error was raised. The interpreter lock is let go for the
// exchange; `body` must not be a Python object's. `trust` verifies an
// https server.
std::optional<json::Value> call_service(const std::string& server, const std::string& token,
                                        const remote::TlsTrust& trust, std::string_view method,
                                        const std::string& path, const json::Value* body,
                                        std::chrono::nanoseconds limit);

// The trust anchors of a new Client or Worker: the PEM file `ca_file` names
// (a str or os.PathLike; null or None: the VESK_CA_FILE environment variable,
// if set and not empty), else the system's store. The file is loaded here,
// so that a wrong one fails when the object is made rather than at its first
// request: ValueError "cannot load CA file PATH: REASON" (prefixed with
// "VESK_CA_FILE: " when the path came from there). nullopt when an error was
// raised.
std::optional<remote::TlsTrust> trust_of(PyObject* ca_file);

}  // namespace vesk::py
