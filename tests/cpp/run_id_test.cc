/*
 * Checks encode_ulid, which turns a millisecond time and ten random bytes into a 26-character
 * Crockford base32 string with the time in its first ten characters, and new_run_id, which puts
 * "run_" before such a string.
 */
#include "engine/run_id.h"

#include <set>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vesk {
namespace {

TEST(UlidTest, EncodesTimeThenRandomBits) {
  const std::array<std::uint8_t, 10> zeros{};
  const std::array<std::uint8_t, 10> ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::array<std::uint8_t, 10> low{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21};
  EXPECT_EQ(encode_ulid(0, zeros), "00000000000000000000000000");
  // Each character holds five bits: time 1 sets the last time character, and 32 (2^5) carries into
  // the character before it.
  EXPECT_EQ(encode_ulid(1, zeros), "00000000010000000000000000");
  EXPECT_EQ(encode_ulid(32, zeros), "00000000100000000000000000");
  // Ten characters hold 50 bits, but the time has only 48, so the first character tops out at 7
  // while every other character is Z.
  EXPECT_EQ(encode_ulid((std::uint64_t{1} << 48) - 1, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // 0x21 is 33, which is 1*32 + 1, so the last two characters read "11".
  EXPECT_EQ(encode_ulid(0, low), "00000000000000000000000011");
  // The time part of the well-known example ULID 01ARZ3NDEKTSV4RRFFQ69G5FAV.
  EXPECT_EQ(encode_ulid(1469922850259, zeros).substr(0, 10), "01ARZ3NDEK");
}

TEST(UlidTest, RunIdsAreDistinctAndWellFormed) {
  const Instant now = testing::at("2026-03-03T01:30:00.000512337Z");
  // Empty random bytes leave only the first ten characters meaningful, and those are the part
  // every id made at this instant must share.
  const std::string time_part = encode_ulid(unix_millis(now), {}).substr(0, 10);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_run_id(now);
    ASSERT_EQ(id.size(), 30u);
    EXPECT_EQ(id.substr(0, 4), "run_");
    EXPECT_EQ(id.substr(4, 10), time_part);
    // The alphabet leaves out I, L, O and U.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ", 4), std::string::npos) << id;
    seen.insert(id);
  }
  // All 1000 ids share one millisecond, so they can differ only through their random part.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vesk
