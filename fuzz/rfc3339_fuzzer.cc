// libFuzzer target: any bytes as an RFC 3339 date-time, and instants made
// from the bytes written as text.
//
// Besides crashes and undefined behaviour it checks:
//  - reading: the outcome and the problem agree with a plain reading of the
//    grammar done here, whose instant comes from cctz's calendar rather than
//    the reader's own day arithmetic; an accepted text lies within the
//    representable range, and its instant written out reads back as itself,
//    with format(read(format(x))) == format(x), in both UTC suffixes;
//  - writing: an instant within the representable range, chosen from the
//    bytes (ordinary, whole-millisecond or -microsecond, a leap second),
//    written out, has the date and time cctz gives for it, the shortest exact
//    fraction, and reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "time/instant.h"
#include "invariant.h"

namespace fuzz {
const char* const kTarget = "rfc3339";
}  // namespace fuzz

namespace {

using vesk::Instant;
using vesk::Rfc3339Problem;

using fuzz::check;
using fuzz::fail;

constexpr std::int64_t kNanos = 1'000'000'000;

const cctz::civil_second kEpoch(1970, 1, 1, 0, 0, 0);

// The grammar, read front to back; the first problem stops the reading.
class Reference {
 public:
  explicit Reference(std::string_view text) : text_(text) {}

  std::optional<Rfc3339Problem> problem() const { return problem_; }

  int digits(int count, int low, int high) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (problem_) return 0;
      if (pos_ == text_.size()) return stop(Rfc3339Problem::kPrematureEnd);
      const char c = text_[pos_++];
      if (c < '0' || c > '9') return stop(Rfc3339Problem::kInvalid);
      value = value * 10 + (c - '0');
    }
    if (!problem_ && (value < low || value > high)) return stop(Rfc3339Problem::kOutOfRange);
    return value;
  }

  void separator(std::string_view allowed) {
    if (problem_) return;
    if (pos_ == text_.size()) {
      stop(Rfc3339Problem::kPrematureEnd);
    } else if (allowed.find(text_[pos_++]) == std::string_view::npos) {
      stop(Rfc3339Problem::kInvalid);
    }
  }

  // Nanoseconds of an optional fraction; digits past the ninth count for
  // nothing.
  std::int64_t fraction() {
    if (problem_ || pos_ == text_.size() || text_[pos_] != '.') return 0;
    ++pos_;
    std::string digits;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') digits.push_back(text_[pos_++]);
    if (digits.empty()) return stop(pos_ == text_.size() ? Rfc3339Problem::kPrematureEnd : Rfc3339Problem::kInvalid);
    digits.resize(9, '0');
    return std::stoll(digits);
  }

  // Seconds east of UTC.
  std::int64_t offset() {
    if (problem_) return 0;
    if (pos_ == text_.size()) return stop(Rfc3339Problem::kPrematureEnd);
    const char sign = text_[pos_++];
    if (sign == 'Z' || sign == 'z') return 0;
    if (sign != '+' && sign != '-') return stop(Rfc3339Problem::kInvalid);
    const int hours = digits(2, 0, 23);
    separator(":");
    const int minutes = digits(2, 0, 59);
    return (sign == '-' ? -60 : 60) * (hours * 60 + minutes);
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  int stop(Rfc3339Problem problem) {
    if (!problem_) problem_ = problem;
    return 0;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<Rfc3339Problem> problem_;
};

std::expected<Instant, Rfc3339Problem> reference(std::string_view text) {
  Reference in(text);
  const int year = in.digits(4, 0, 9999);
  in.separator("-");
  const int month = in.digits(2, 1, 12);
  in.separator("-");
  const int day = in.digits(2, 1, 31);
  in.separator("Tt ");
  const int hour = in.digits(2, 0, 23);
  in.separator(":");
  const int minute = in.digits(2, 0, 59);
  in.separator(":");
  const int second = in.digits(2, 0, 60);
  std::int64_t nanos = in.fraction();
  const std::int64_t offset = in.offset();
  if (in.problem()) return std::unexpected(*in.problem());
  if (!in.at_end()) return std::unexpected(Rfc3339Problem::kTrailing);
  if (cctz::civil_day(year, month, day).day() != day) return std::unexpected(Rfc3339Problem::kImpossible);

  // Second 60 is held as second 59 and one more second of nanos.
  if (second == 60) nanos += kNanos;
  const cctz::civil_second local(year, month, day, hour, minute, second == 60 ? 59 : second);
  const Instant at{(local - kEpoch) - offset, static_cast<std::uint32_t>(nanos)};
  if (at < Instant::kMin || at > Instant::kMax) return std::unexpected(Rfc3339Problem::kOutOfRange);
  return at;
}

// The instant written out reads back as itself, and writing that again gives
// the same text.
void check_round_trip(Instant at) {
  for (const auto suffix : {vesk::UtcSuffix::kZ, vesk::UtcSuffix::kPlusZero}) {
    const std::string text = vesk::format_rfc3339(at, suffix);
    const auto again = vesk::read_rfc3339(text);
    check(again.has_value(), "a written instant does not read back");
    check(*again == at, "a written instant reads back as another one");
    check(vesk::format_rfc3339(*again, suffix) == text, "writing what was read gives another text");
  }
}

void check_read(std::string_view text) {
  const auto read = vesk::read_rfc3339(text);
  const auto want = reference(text);
  check(vesk::parse_rfc3339(text) == (read ? std::optional(*read) : std::nullopt), "parse and read disagree");
  if (!read) {
    check(!want.has_value(), "refused a date-time the grammar accepts");
    check(read.error() == want.error(), "a different problem than the grammar's");
    return;
  }
  check(want.has_value(), "accepted a text the grammar refuses");
  check(*read == *want, "an instant other than the calendar's");
  check(Instant::kMin <= *read && *read <= Instant::kMax, "an instant outside the representable range");
  check(read->nanos < 2 * kNanos, "more than two seconds of nanos");
  if (read->nanos >= kNanos) check(((read->seconds % 60) + 60) % 60 == 59, "a leap second not at second 59");
  check_round_trip(*read);
}

std::uint64_t take64(std::string_view& bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8 && !bytes.empty(); ++i) {
    v = (v << 8) | static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
  }
  return v;
}

void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// What the written form must be, from cctz's calendar.
std::string expected_text(Instant at) {
  const bool leap = at.nanos >= kNanos;
  const std::uint32_t nanos = leap ? at.nanos - kNanos : at.nanos;
  const cctz::civil_second t = kEpoch + at.seconds;
  std::string out = std::to_string(t.year());
  out.insert(0, 4 - out.size(), '0');
  out += '-';
  append2(out, t.month());
  out += '-';
  append2(out, t.day());
  out += 'T';
  append2(out, t.hour());
  out += ':';
  append2(out, t.minute());
  out += ':';
  append2(out, t.second() + (leap ? 1 : 0));
  if (nanos != 0) {
    std::string digits = std::to_string(nanos);
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.size() > 3 && digits.ends_with("000")) digits.resize(digits.size() - 3);
    out += '.' + digits;
  }
  return out + 'Z';
}

void check_write(std::string_view bytes) {
  const std::uint64_t a = take64(bytes);
  const std::uint64_t b = take64(bytes);
  const auto span = static_cast<std::uint64_t>(Instant::kMax.seconds - Instant::kMin.seconds) + 1;
  std::int64_t seconds = Instant::kMin.seconds + static_cast<std::int64_t>(a % span);
  std::uint32_t nanos = static_cast<std::uint32_t>(b % kNanos);
  switch ((b >> 32) % 5) {
    case 0: nanos = 0; break;
    case 1: nanos -= nanos % 1'000'000; break;
    case 2: nanos -= nanos % 1'000; break;
    case 3: break;
    case 4:
      // A leap second: second 59 of a minute, held with one more second of
      // nanos; the last minute of the range has none after it.
      seconds -= ((seconds % 60) + 60) % 60;
      if (seconds + 60 > Instant::kMax.seconds) seconds -= 60;
      seconds += 59;
      nanos += kNanos;
      break;
  }
  const Instant at{seconds, nanos};
  const std::string text = vesk::format_rfc3339(at);
  check(text == expected_text(at), "written text differs from the calendar's");
  check_round_trip(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_read(bytes);
  check_write(bytes);
  return 0;
}
