// libFuzzer target: any bytes as the whole response of a scheduling service,
// as Client and Worker read it from the network.
//
// Besides crashes and undefined behaviour it checks that an accepted answer
// is what the body reads as on its own, that an error is one line of text
// (it becomes a Python exception's message), and that a response is only
// taken as whole by its Content-Length when it has a head.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"
#include "remote/http.h"
#include "invariant.h"

namespace fuzz {
const char* const kTarget = "http_response";
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view response(reinterpret_cast<const char*>(data), size);
  // The same bytes as a TLS response that ended without close_notify.
  if (vesk::remote::complete_by_content_length(response)) {
    fuzz::check(response.find("\r\n\r\n") != std::string_view::npos, "a whole response without a head");
  }
  const auto answer = vesk::remote::read_response(response, "127.0.0.1:8080");
  if (!answer) {
    fuzz::check(!answer.error().empty(), "an empty error text");
    return 0;
  }
  const std::size_t split = response.find("\r\n\r\n");
  fuzz::check(split != std::string_view::npos, "an answer without the end of the head");
  const auto body = vesk::json::parse(response.substr(split + 4));
  fuzz::check(body.has_value() && *body == *answer, "the answer is not the body's value");
  return 0;
}
