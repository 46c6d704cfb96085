// libFuzzer target: any bytes as a snapshot file, as the engine loads it at
// every start.
//
// Besides crashes and undefined behaviour it checks that an accepted
// snapshot round-trips: its table encoded reads back with the same durable
// content and offset, and encoding that again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/snapshot_codec.h"
#include "invariant.h"

namespace fuzz {
const char* const kTarget = "snapshot";
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto snapshot = vesk::decode_snapshot(text);
  if (!snapshot) return 0;
  const std::string encoded =
      vesk::encode_snapshot(snapshot->table, snapshot->last_aof_offset, snapshot->created_at);
  const auto again = vesk::decode_snapshot(encoded);
  fuzz::check(again.has_value(), "an encoded snapshot does not read back");
  fuzz::check(again->last_aof_offset == snapshot->last_aof_offset, "the offset changed");
  fuzz::check(again->created_at == snapshot->created_at, "the creation instant changed");
  fuzz::check(again->table.same_durable_content(snapshot->table), "the table changed");
  fuzz::check(vesk::encode_snapshot(again->table, again->last_aof_offset, again->created_at) == encoded,
              "encoding what was read gives other bytes");
  return 0;
}
