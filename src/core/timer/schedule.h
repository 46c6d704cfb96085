// Timer specs, their schedules and the next-fire computation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "time/instant.h"
#include "timer/retry.h"

namespace vesk {

// A five-field cron expression, kept as the user wrote it and read as
// wall-clock time in the timer's zone.
struct CronSchedule {
  std::string expr;
  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;
};

// Fires, then again `seconds` after the previous run has ended.
struct EverySchedule {
  std::uint64_t seconds = 0;
  friend bool operator==(const EverySchedule&, const EverySchedule&) = default;
};

// Fires once at `at`.
struct AtSchedule {
  Instant at;
  friend bool operator==(const AtSchedule&, const AtSchedule&) = default;
};

// Fires once, `seconds` after `registered_at`.
struct AfterSchedule {
  std::uint64_t seconds = 0;
  Instant registered_at;
  friend bool operator==(const AfterSchedule&, const AfterSchedule&) = default;
};

// Kinds in declaration order: cron, every, at, after. Cron and every repeat;
// at and after are one-shot.
using Schedule = std::variant<CronSchedule, EverySchedule, AtSchedule, AfterSchedule>;

inline bool is_repeating(const Schedule& schedule) {
  return std::holds_alternative<CronSchedule>(schedule) || std::holds_alternative<EverySchedule>(schedule);
}

// Work that a timer makes up when its function is registered after a
// restart: a run the stop cut short, a retry that was pending, and one fire
// for all regular fires that fell due while no engine ran. Only work that
// fell due at most `window_seconds` before the engine started is made up;
// without a window, all of it.
struct CatchUp {
  std::optional<std::uint64_t> window_seconds;
  friend bool operator==(const CatchUp&, const CatchUp&) = default;
};

// A timer's durable spec. Two specs are equal when every
// field is, down to the backoff's numbers and the creation instant.
// `catch_up` is absent for timers that make nothing up (the default).
struct TimerSpec {
  std::string id;
  Schedule schedule;
  RetryPolicy retry;
  std::string timezone = "UTC";
  Instant created_at;
  std::optional<CatchUp> catch_up = std::nullopt;
  friend bool operator==(const TimerSpec&, const TimerSpec&) = default;
};

// Whether a timer with this schedule and zone can ever be computed: the zone
// is known ("invalid timezone: ") and a cron text parses ("invalid cron
// expression: Invalid expression: ..."). The same checks, in the same order,
// as next_fire.
Result<void> check_schedule(const Schedule& schedule, std::string_view timezone);

// The next instant, strictly after `now` for one-shots and cron, at which a
// timer with this schedule is due; nothing when it has no further fire.
//
// The zone name is checked first, for every kind ("invalid timezone: "), then
// a cron text is parsed ("invalid cron expression: Invalid expression: ...").
// An every/after sum beyond the representable range gives nothing.
Result<std::optional<Instant>> next_fire(const Schedule& schedule, Instant now, std::string_view timezone);

// Up to `count` occurrences of a cron text in a zone, strictly after `after`,
// in order; fewer when the expression has no more (up to the end of 2100).
// The errors of check_schedule, in its order.
Result<std::vector<Instant>> cron_occurrences(std::string_view expr, std::string_view timezone, Instant after,
                                              std::size_t count);

}  // namespace vesk
