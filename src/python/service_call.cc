#include "service_call.h"

#include <cstdlib>
#include <expected>

#include "errors.h"
#include "remote/http.h"

namespace vesk::py {

std::optional<json::Value> call_service(const std::string& server, const std::string& token,
                                        const remote::TlsTrust& trust, std::string_view method,
                                        const std::string& path, const json::Value* body,
                                        std::chrono::nanoseconds limit) {
  if (remote::has_control_character(token)) {
    raise_value_error("invalid request: token contains a control character");
    return std::nullopt;
  }
  std::expected<json::Value, std::string> answer;
  {
    // The caller's fields may be replaced (a second __init__ on another
    // thread) while the lock is let go: the exchange works on copies.
    const std::string own_server = server;
    const std::string own_token = token;
    const remote::TlsTrust own_trust = trust;
    // Every exchange lets the interpreter lock go: a slow or silent service
    // must not freeze the program's other threads, and a service in this
    // very process must be able to answer.
    GilRelease released;
    answer = remote::http_request(own_server, own_token, method, path, body, limit, own_trust);
  }
  if (!answer) {
    raise_runtime_error(answer.error());
    return std::nullopt;
  }
  return std::move(*answer);
}

std::optional<remote::TlsTrust> trust_of(PyObject* ca_file) {
  std::string path;
  std::string_view source;
  if (ca_file != nullptr && ca_file != Py_None) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(ca_file, &encoded)) return std::nullopt;
    const Ref owned = Ref::steal(encoded);
    path.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  } else if (const char* from_environment = std::getenv("VESK_CA_FILE");
             from_environment != nullptr && *from_environment != '\0') {
    path = from_environment;
    source = "VESK_CA_FILE: ";
  } else {
    return remote::TlsTrust();
  }
  std::expected<remote::TlsTrust, std::string> loaded;
  {
    GilRelease released;  // a file read, possibly from a slow disk
    loaded = remote::TlsTrust::from_ca_file(path);
  }
  if (loaded) return std::move(*loaded);
  // The path is in the file system's encoding, which need not be UTF-8.
  const std::string message = std::string(source) + loaded.error();
  const Ref text =
      Ref::steal(PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return std::nullopt;
}

}  // namespace vesk::py
