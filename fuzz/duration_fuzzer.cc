// libFuzzer target: any bytes as a schedule duration ("90s", " +7m ").
//
// Besides crashes and undefined behaviour it checks every input against a
// plain reading of the same rules, written here without the parser's
// helpers (its own UTF-8 decoding, white-space table and overflow checks):
// the outcome, the seconds and the error text must agree. Every accepted
// value must also read back the same when written again in each unit that
// divides it, bare or padded with white space and a "+".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "timer/duration.h"
#include "invariant.h"

namespace fuzz {
const char* const kTarget = "duration";
}  // namespace fuzz

namespace {

using fuzz::check;
using fuzz::fail;

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct Unit {
  std::size_t begin;
  std::size_t length;
  std::optional<char32_t> code;  // nothing for bytes that are no whole character
};

// The text cut into characters and stray bytes, front to back. A valid
// sequence starts at a lead byte, which no other sequence can claim, so
// whatever is done with the stray bytes leaves the characters the same.
std::vector<Unit> decode(std::string_view text) {
  std::vector<Unit> units;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    int need = 0;
    char32_t code = 0;
    char32_t min = 0;
    if (b < 0x80) {
      units.push_back({i, 1, b});
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, code = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, code = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, code = b & 0x07, min = 0x10000;
    }
    bool whole = need > 0 && i + need < text.size();
    for (int k = 1; whole && k <= need; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) whole = false;
      else code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (whole && code >= min && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
      units.push_back({i, static_cast<std::size_t>(need) + 1, code});
      i += need + 1;
    } else {
      units.push_back({i, 1, std::nullopt});
      ++i;
    }
  }
  return units;
}

std::string_view trim(std::string_view text) {
  const auto units = decode(text);
  std::size_t first = 0;
  std::size_t last = units.size();
  const auto space = [&](std::size_t k) { return units[k].code && is_white_space(*units[k].code); };
  while (first < last && space(first)) ++first;
  while (last > first && space(last - 1)) --last;
  if (first == last) return {};
  return text.substr(units[first].begin, units[last - 1].begin + units[last - 1].length - units[first].begin);
}

// The outcome the rules give: seconds, or the error's detail.
struct Expected {
  std::optional<std::uint64_t> seconds;
  std::string detail;
};

Expected expected(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::uint64_t factor = 0;
  if (!trimmed.empty()) {
    switch (trimmed.back()) {
      case 's': factor = 1; break;
      case 'm': factor = 60; break;
      case 'h': factor = 60 * 60; break;
      case 'd': factor = 24 * 60 * 60; break;
      default: break;
    }
  }
  if (factor == 0) return {std::nullopt, "duration must end with s/m/h/d: " + std::string(trimmed)};
  const Expected invalid{std::nullopt, "invalid duration: " + std::string(trimmed)};

  std::string_view digits = trimmed.substr(0, trimmed.size() - 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid;
  unsigned __int128 value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT64_MAX) return invalid;
  }
  value *= factor;
  if (value > UINT64_MAX) return invalid;
  return {static_cast<std::uint64_t>(value), {}};
}

void check_reads_back(std::uint64_t seconds) {
  constexpr struct {
    char letter;
    std::uint64_t factor;
  } kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  for (const auto& unit : kUnits) {
    if (seconds % unit.factor != 0) continue;
    const std::string bare = std::to_string(seconds / unit.factor) + unit.letter;
    for (const std::string& text : {bare, " +" + bare + "\t", "\u3000" + bare + "\u2029"}) {
      const auto again = vesk::parse_duration(text);
      check(again.has_value() && *again == seconds, "a written duration does not read back");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vesk::parse_duration(text);
  const Expected want = expected(text);
  if (parsed) {
    check(want.seconds.has_value(), "accepted a text the rules refuse");
    check(*parsed == *want.seconds, "seconds differ from the rules");
    check_reads_back(*parsed);
  } else {
    check(!want.seconds.has_value(), "refused a text the rules accept");
    check(parsed.error().kind() == vesk::ErrorKind::kInvalidCron, "error of the wrong kind");
    check(parsed.error().detail() == want.detail, "error detail differs from the rules");
  }
  return 0;
}
