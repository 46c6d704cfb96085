#include "engine/catch_up.h"

#include <algorithm>
#include <limits>
#include <string>

#include "timer/retry.h"
#include "timer/schedule.h"

namespace vesk {
namespace {

// The earliest instant whose work is still made up; nothing without a
// window (or with one reaching back past the representable range).
std::optional<Instant> window_start(const TimerSpec& spec, Instant engine_started) {
  if (!spec.catch_up || !spec.catch_up->window_seconds) return std::nullopt;
  const std::uint64_t window = *spec.catch_up->window_seconds;
  const auto reach = static_cast<std::uint64_t>(engine_started.seconds - Instant::kMin.seconds);
  if (window > reach) return std::nullopt;
  return Instant{engine_started.seconds - static_cast<std::int64_t>(window), engine_started.nanos};
}

// One nanosecond earlier, so that a search for instants strictly after it
// includes `at` itself.
Instant just_before(Instant at) {
  if (at == Instant::kMin) return at;
  if (at.nanos > 0) return Instant{at.seconds, at.nanos - 1};
  return Instant{at.seconds - 1, 999'999'999};
}

bool in_window(Instant due, const std::optional<Instant>& start) { return !start || due >= *start; }

std::optional<Instant> fire_after(const TimerSpec& spec, Instant from) {
  const auto next = next_fire(spec.schedule, from, spec.timezone);
  return next ? *next : std::nullopt;
}

std::optional<DueEntry> regular_entry(const TimerSpec& spec, std::optional<Instant> due) {
  if (!due) return std::nullopt;
  return DueEntry{spec.id, std::nullopt, *due, 1};
}

// The fire a timer without `catch_up` gets at a restart: counted from now,
// an after-delay included.
std::optional<Instant> default_fire(const TimerSpec& spec, Instant now) {
  if (const auto* after = std::get_if<AfterSchedule>(&spec.schedule)) return add_seconds(now, after->seconds);
  return fire_after(spec, now);
}

// The first fire of the timer's own sequence at or after `start`: cron
// occurrences, or every-fires counted from `reference` (the last run's end).
std::optional<Instant> first_fire_from(const TimerSpec& spec, Instant reference, Instant start) {
  if (const auto* every = std::get_if<EverySchedule>(&spec.schedule)) {
    if (every->seconds == 0 || reference >= start) return start;
    const auto behind = static_cast<std::uint64_t>(start.seconds - reference.seconds) +
                        (start.nanos > reference.nanos ? 1 : 0);
    const std::uint64_t steps = (behind + every->seconds - 1) / every->seconds;
    if (steps > UINT64_MAX / every->seconds) return std::nullopt;
    return add_seconds(reference, steps * every->seconds);
  }
  return fire_after(spec, just_before(start));
}

// What becomes of one run that the log left open.
struct Resumed {
  std::optional<DueEntry> entry;  // queued again
  bool died = false;
};

Resumed resume_open_run(CatchUpPlan& plan, const TimerSpec& spec, const OpenRun& run, Instant now) {
  const auto retry_or_die = [&](std::uint32_t attempt, std::optional<Instant> retry_at) -> Resumed {
    if (!retry_at) {
      plan.events.emplace_back(RunDead{spec.id, run.run_id, now});
      return Resumed{std::nullopt, true};
    }
    plan.events.emplace_back(RunRetrying{spec.id, run.run_id, attempt + 1, *retry_at});
    return Resumed{DueEntry{spec.id, run.run_id, *retry_at, attempt + 1}, false};
  };
  if (run.failed_at) return retry_or_die(run.attempt, next_attempt_at(spec.retry, run.attempt, *run.failed_at));
  if (!run.started) return Resumed{DueEntry{spec.id, run.run_id, run.due, run.attempt}, false};
  plan.events.emplace_back(RunFailed{spec.id, run.run_id, now, std::string(kInterruptedError), run.attempt});
  const bool attempt_left = run.attempt < spec.retry.max_attempts;
  return retry_or_die(run.attempt, attempt_left ? std::optional(now) : std::nullopt);
}

std::optional<DueEntry> missed_or_next_fire(const TimerSpec& spec, const TimerRecord& record, Instant now,
                                            const std::optional<Instant>& window) {
  const Instant reference = record.last_run ? record.last_run->finished_at : spec.created_at;
  const auto due = fire_after(spec, reference);
  if (!due || *due > now || in_window(*due, window)) return regular_entry(spec, due);
  // The first missed fire is older than the window.
  if (is_repeating(spec.schedule)) return regular_entry(spec, first_fire_from(spec, reference, *window));
  return regular_entry(spec, default_fire(spec, now));
}

}  // namespace

CatchUpPlan plan_catch_up(const TimerSpec& spec, const TimerRecord& record, Instant now, Instant engine_started) {
  CatchUpPlan plan;
  const auto window = window_start(spec, engine_started);
  bool died = false;
  bool let_go = false;
  for (const OpenRun& run : record.open_runs) {
    if (!in_window(run.due, window)) {
      let_go = true;
      continue;
    }
    Resumed resumed = resume_open_run(plan, spec, run, now);
    died = died || resumed.died;
    if (resumed.entry) plan.entries.push_back(std::move(*resumed.entry));
  }
  for (const PendingRetry& retry : record.pending_retries) {
    if (std::ranges::find(record.open_runs, retry.run_id, &OpenRun::run_id) != record.open_runs.end()) continue;
    if (!in_window(retry.next_retry_at, window)) {
      let_go = true;
      continue;
    }
    plan.entries.push_back(DueEntry{spec.id, retry.run_id, retry.next_retry_at, retry.attempt});
  }
  if (!plan.entries.empty()) {
    // The first run carries the regular fire; the others leave it alone.
    for (std::size_t i = 1; i < plan.entries.size(); ++i) plan.entries[i].manual = true;
    return plan;
  }
  std::optional<DueEntry> regular;
  if (died) {
    if (is_repeating(spec.schedule)) regular = regular_entry(spec, fire_after(spec, now));
  } else if (let_go) {
    regular = regular_entry(spec, default_fire(spec, now));
  } else {
    regular = missed_or_next_fire(spec, record, now, window);
  }
  if (regular) plan.entries.push_back(std::move(*regular));
  return plan;
}

}  // namespace vesk
