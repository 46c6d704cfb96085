// libFuzzer target: any bytes as a cron expression, and the occurrence search
// of every valid one.
//
// Input: the expression text, optionally followed by a NUL byte and bytes
// that choose the instants the search starts from; past the end of those,
// the choices come from a hash of the whole input.
//
// Besides crashes and undefined behaviour it checks, on every valid
// expression:
//  - the sets are within their fields, agree with each other's week table,
//    and do not depend on letter case or on which field separators are used;
//  - for starts spread over 1970..2100 (and a little beyond) in zones with
//    odd offsets or odd transitions, the occurrence found is strictly later
//    than the start, on second 0 of a local minute whose fields are all in
//    the sets, a local time the zone has exactly once, in 1970..2100;
//  - the search is monotone: from one nanosecond before the occurrence, and
//    from any instant between the start and it, it finds the same
//    occurrence; from the occurrence itself, a later one or none;
//  - a plain day-by-day walk over the zone's wall clock, written without the
//    search's cursor logic, finds the same first occurrence within its window.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "time/instant.h"
#include "time/zone.h"
#include "timer/cron.h"
#include "invariant.h"

namespace fuzz {
const char* const kTarget = "cron";
}  // namespace fuzz

namespace {

using vesk::CronExpr;
using vesk::Instant;

using fuzz::check;
using fuzz::fail;

struct Zone {
  const char* name;
  cctz::time_zone tz;
};

// Zones whose wall clock does something unusual after 1970.
std::vector<Zone>& zones() {
  static std::vector<Zone>* list = [] {
    auto* out = new std::vector<Zone>;
    for (const char* name : {
             "UTC",
             "Europe/Paris",          // the ordinary one-hour change
             "Asia/Kathmandu",        // +05:30, then +05:45 from 1986
             "Australia/Lord_Howe",   // a 30-minute daylight-saving change
             "Pacific/Apia",          // skipped 2011-12-30 entirely
             "Pacific/Kiritimati",    // skipped 1994-12-31 entirely, +14:00
             "Asia/Tehran",           // +03:30, daylight saving until 2022
             "America/St_Johns",      // -03:30 with daylight saving
             "Antarctica/Troll",      // a two-hour daylight-saving change
             "Africa/Monrovia",       // -00:44:30 until 1972: minutes start mid-second-count
         }) {
      const auto zone = vesk::lookup_zone(name);
      if (!zone) {
        std::fprintf(stderr, "cannot load zone %s\n", name);
        std::abort();
      }
      out->push_back({name, *zone});
    }
    return out;
  }();
  return *list;
}

// 64-bit choices: first from the bytes after the NUL, then from a generator
// seeded with a hash of the whole input.
class Choices {
 public:
  Choices(std::string_view explicit_bytes, std::string_view whole) : bytes_(explicit_bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : whole) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    state_ = h;
  }

  std::uint64_t next() {
    if (bytes_.size() >= 8) {
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(bytes_[i]);
      bytes_.remove_prefix(8);
      return v;
    }
    bytes_ = {};
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  // A value in [low, high].
  std::int64_t between(std::int64_t low, std::int64_t high) {
    const auto span = static_cast<std::uint64_t>(high - low) + 1;
    return low + static_cast<std::int64_t>(next() % span);
  }

 private:
  std::string_view bytes_;
  std::uint64_t state_;
};

std::int64_t unix_seconds(const cctz::time_point<cctz::seconds>& tp) {
  return std::chrono::duration_cast<cctz::seconds>(tp.time_since_epoch()).count();
}

cctz::time_point<cctz::seconds> time_point_of(std::int64_t seconds) {
  return cctz::time_point<cctz::seconds>(cctz::seconds(seconds));
}

cctz::civil_second civil_of(const Zone& zone, std::int64_t seconds) {
  return cctz::convert(time_point_of(seconds), zone.tz);
}

// Starts run from a year before the searched years to a year after them.
constexpr std::int64_t kFirst = -31536000;             // 1969-01-01T00:00:00Z
constexpr std::int64_t kLast = 4133980799 + 31536000;  // 2101-12-31T23:59:59Z

Instant choose_start(Choices& choices, const Zone& zone) {
  const std::uint64_t mode = choices.next() % 8;
  std::int64_t seconds = choices.between(kFirst, kLast);
  if (mode == 5) {
    // Shortly before or after one of the zone's transitions.
    cctz::time_zone::civil_transition trans;
    if (zone.tz.next_transition(time_point_of(seconds), &trans)) {
      const auto at = zone.tz.lookup(trans.to);
      const auto when = at.kind == cctz::time_zone::civil_lookup::UNIQUE ? at.pre : at.trans;
      constexpr std::int64_t kReach[] = {2 * 3600, 86400, 3 * 86400};
      const std::int64_t reach = kReach[choices.next() % 3];
      seconds = unix_seconds(when) + choices.between(-reach, reach / 2);
    }
  } else if (mode == 6) {
    // Near the ends of the searched years, on the zone's wall clock.
    const cctz::civil_second edge = choices.next() % 2 ? cctz::civil_second(1970, 1, 1)
                                                       : cctz::civil_second(2101, 1, 1);
    seconds = unix_seconds(cctz::convert(edge, zone.tz)) + choices.between(-3 * 3600, 3 * 3600);
  } else if (mode == 7) {
    // On or right around a whole minute.
    seconds -= seconds % 60;
    seconds += choices.between(-1, 1);
  }
  std::uint32_t nanos = 0;
  switch (choices.next() % 4) {
    case 0: nanos = 0; break;
    case 1: nanos = 999'999'999; break;
    case 2: nanos = static_cast<std::uint32_t>(choices.next() % 1'000'000'000); break;
    case 3:
      // An inserted leap second, held as second 59 plus a second of nanos.
      seconds = seconds - (seconds % 60 + 60) % 60 + 59;
      nanos = 1'000'000'000 + static_cast<std::uint32_t>(choices.next() % 1'000'000'000);
      break;
  }
  return Instant{seconds, nanos};
}

// Sunday is 1, Saturday 7.
int weekday_number(const cctz::civil_day& day) {
  switch (cctz::get_weekday(day)) {
    case cctz::weekday::sunday: return 1;
    case cctz::weekday::monday: return 2;
    case cctz::weekday::tuesday: return 3;
    case cctz::weekday::wednesday: return 4;
    case cctz::weekday::thursday: return 5;
    case cctz::weekday::friday: return 6;
    case cctz::weekday::saturday: return 7;
  }
  fail("weekday");
}

bool has(std::uint64_t set, int value) { return (set >> value) & 1u; }

bool date_matches(const CronExpr& expr, const cctz::civil_day& day) {
  return has(expr.months, day.month()) && has(expr.days, day.day()) && has(expr.weekdays, weekday_number(day));
}

void check_sets(const CronExpr& expr) {
  check(expr.minutes != 0 && (expr.minutes >> 60) == 0, "minutes outside 0..59 or empty");
  check(expr.hours != 0 && (expr.hours >> 24) == 0, "hours outside 0..23 or empty");
  check(expr.days != 0 && (expr.days & 1u) == 0, "days outside 1..31 or empty");
  check(expr.months != 0 && (expr.months & 1u) == 0 && (expr.months >> 13) == 0, "months outside 1..12 or empty");
  check(expr.weekdays != 0 && (expr.weekdays & 1u) == 0, "weekdays outside 1..7 or empty");
  for (int first = 0; first < 7; ++first) {
    for (int day = 0; day < 32; ++day) {
      const bool expected = day >= 1 && has(expr.weekdays, (first + day - 1) % 7 + 1);
      check(has(expr.weekday_days[first], day) == expected, "week table disagrees with weekdays");
    }
  }
}

// The same text with letters in the other case and every run of field
// separators replaced by one chosen separator.
std::string variant(std::string_view text, char separator) {
  std::string out;
  bool in_separator = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!in_separator) out.push_back(separator);
      in_separator = true;
      continue;
    }
    in_separator = false;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(static_cast<char>(c ^ 0x20));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The longest text the parser reads at all.
constexpr std::size_t kMaxTextLength = 1024;

// Searches per zone and input.
constexpr int kStartsPerZone = 2;

// How far the plain walk looks, in days of wall clock.
constexpr int kWalkDays = 400;

struct WalkResult {
  std::optional<Instant> found;
  cctz::civil_day end;  // the first day not looked at
};

// The first occurrence after `after`, found by trying every day of the zone's
// wall clock from the earliest one a later instant can show. Local times are
// only ever compared on the wall clock: a time the zone has once maps to
// instants in the same order as wall-clock order.
WalkResult walk(const CronExpr& expr, const Zone& zone, Instant after) {
  // Every instant from the next whole second on shows a wall-clock time no
  // earlier than `floor`: the one it shows now, or the one a transition in
  // the next days moves the clock back to.
  const std::int64_t first_second = after.seconds + 1;
  cctz::civil_second floor = civil_of(zone, first_second);
  auto tp = time_point_of(first_second - 1);
  cctz::time_zone::civil_transition trans;
  while (zone.tz.next_transition(tp, &trans)) {
    const auto at = zone.tz.lookup(trans.to);
    const auto when = at.kind == cctz::time_zone::civil_lookup::UNIQUE ? at.pre : at.trans;
    if (unix_seconds(when) > first_second + 3 * 86400 || when <= tp) break;
    floor = std::min(floor, trans.to);
    tp = when;
  }

  cctz::civil_day day(floor);
  if (day.year() < 1970) day = cctz::civil_day(1970, 1, 1);
  const cctz::civil_day end = day + kWalkDays;
  for (; day < end && day.year() <= 2100; ++day) {
    if (!date_matches(expr, day)) continue;
    for (int hour = 0; hour < 24; ++hour) {
      if (!has(expr.hours, hour)) continue;
      for (int minute = 0; minute < 60; ++minute) {
        if (!has(expr.minutes, minute)) continue;
        const cctz::civil_second local(day.year(), day.month(), day.day(), hour, minute, 0);
        if (local < floor) continue;
        const auto at = zone.tz.lookup(local);
        if (at.kind != cctz::time_zone::civil_lookup::UNIQUE) continue;
        const Instant instant{unix_seconds(at.pre), 0};
        if (instant > after) return {instant, end};
      }
    }
  }
  return {std::nullopt, end};
}

void check_search(const CronExpr& expr, const Zone& zone, Instant after) {
  const auto found = vesk::next_occurrence(expr, zone.tz, after);
  const WalkResult walked = walk(expr, zone, after);

  if (!found) {
    check(!walked.found, "search found nothing, the walk found an occurrence");
    return;
  }
  const Instant at = *found;
  check(at > after, "occurrence not later than the start");
  check(at.nanos == 0, "occurrence not on a whole second");

  const cctz::civil_second local = civil_of(zone, at.seconds);
  check(local.second() == 0, "occurrence not at second 0 on the wall clock");
  check(local.year() >= 1970 && local.year() <= 2100, "occurrence outside 1970..2100");
  check(has(expr.minutes, local.minute()), "minute not in the set");
  check(has(expr.hours, local.hour()), "hour not in the set");
  check(date_matches(expr, cctz::civil_day(local)), "date not in the sets");
  const auto lookup = zone.tz.lookup(local);
  check(lookup.kind == cctz::time_zone::civil_lookup::UNIQUE, "occurrence at a skipped or repeated local time");
  check(unix_seconds(lookup.pre) == at.seconds, "occurrence does not map back to itself");

  if (walked.found) {
    check(*walked.found == at, "search and walk disagree");
  } else {
    check(cctz::civil_day(local) >= walked.end, "walk found nothing where the search found an occurrence");
  }

  // Monotone: one nanosecond earlier, and halfway from the start, give the
  // same; from the occurrence itself, something later.
  check(vesk::next_occurrence(expr, zone.tz, Instant{at.seconds - 1, 999'999'999}) == at,
        "search from just before the occurrence finds another one");
  if (at.seconds - after.seconds >= 2) {
    const Instant middle{after.seconds + (at.seconds - after.seconds) / 2, 0};
    check(vesk::next_occurrence(expr, zone.tz, middle) == at, "search from between finds another occurrence");
  }
  const auto again = vesk::next_occurrence(expr, zone.tz, at);
  check(!again || *again > at, "search from the occurrence does not move on");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view rest = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const auto expr = vesk::parse_cron(text);
  // (Longer texts are refused whole; their variants may be short enough.)
  if (text.size() <= kMaxTextLength &&
      (expr != vesk::parse_cron(variant(text, ' ')) || expr != vesk::parse_cron(variant(text, '\t')))) {
    fail("letter case or separators change the expression");
  }
  if (!expr) return 0;
  check_sets(*expr);

  Choices choices(rest, input);
  for (const Zone& zone : zones()) {
    for (int i = 0; i < kStartsPerZone; ++i) check_search(*expr, zone, choose_start(choices, zone));
  }
  return 0;
}
