// libFuzzer target: any bytes as one log line, as the engine reads its log
// back at every start.
//
// Besides crashes and undefined behaviour it checks that an accepted line
// round-trips: its entry encoded reads back as the same entry, and encoding
// that again gives the same bytes (the writer's form is a fixed point).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "events/records.h"
#include "invariant.h"

namespace fuzz {
const char* const kTarget = "log_line";
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto entry = vesk::decode_log_entry(line);
  if (!entry) return 0;
  const std::string encoded = vesk::encode_log_entry(*entry);
  fuzz::check(encoded.find('\n') == std::string::npos, "an encoded entry holds a line feed");
  const auto again = vesk::decode_log_entry(encoded);
  fuzz::check(again.has_value(), "an encoded entry does not read back");
  fuzz::check(*again == *entry, "an encoded entry reads back as another one");
  fuzz::check(vesk::encode_log_entry(*again) == encoded, "encoding what was read gives other bytes");
  return 0;
}
