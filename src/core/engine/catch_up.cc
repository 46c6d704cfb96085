#include "engine/catch_up.h"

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

// The run is over for good: RUN_DEAD, then a repeating timer's next fire.
void settle_dead(CatchUpPlan& plan, const TimerSpec& spec, const std::string& run_id, Instant now) {
  plan.events.emplace_back(RunDead{spec.id, run_id, now});
  if (is_repeating(spec.schedule)) plan.entry = regular_entry(spec, fire_after(spec, now));
}

void retry_or_settle(CatchUpPlan& plan, const TimerSpec& spec, const std::string& run_id, std::uint32_t attempt,
                     std::optional<Instant> retry_at, Instant now) {
  if (!retry_at) {
    settle_dead(plan, spec, run_id, now);
    return;
  }
  plan.events.emplace_back(RunRetrying{spec.id, run_id, attempt + 1, *retry_at});
  plan.entry = DueEntry{spec.id, run_id, *retry_at, attempt + 1};
}

void resume_open_run(CatchUpPlan& plan, const TimerSpec& spec, const OpenRun& run, Instant now) {
  if (run.failed_at) {
    retry_or_settle(plan, spec, run.run_id, run.attempt, next_attempt_at(spec.retry, run.attempt, *run.failed_at),
                    now);
    return;
  }
  if (!run.started) {
    plan.entry = DueEntry{spec.id, run.run_id, run.due, run.attempt};
    return;
  }
  plan.events.emplace_back(RunFailed{spec.id, run.run_id, now, std::string(kInterruptedError), run.attempt});
  const bool attempt_left = run.attempt < spec.retry.max_attempts;
  retry_or_settle(plan, spec, run.run_id, run.attempt, attempt_left ? std::optional(now) : std::nullopt, now);
}

std::optional<DueEntry> missed_or_next_fire(const TimerSpec& spec, const TimerRecord& record, Instant now,
                                            const std::optional<Instant>& window) {
  const Instant reference = record.last_run ? record.last_run->finished_at : spec.created_at;
  const auto due = fire_after(spec, reference);
  if (!due || *due > now || in_window(*due, window)) return regular_entry(spec, due);
  // The first missed fire is older than the window: for cron, the first
  // occurrence inside the window (if any fell due there, it runs at once);
  // the other kinds have one fire to make up, which is too old.
  const bool cron = std::holds_alternative<CronSchedule>(spec.schedule);
  return regular_entry(spec, fire_after(spec, cron ? just_before(*window) : now));
}

}  // namespace

CatchUpPlan plan_catch_up(const TimerSpec& spec, const TimerRecord& record, Instant now, Instant engine_started) {
  CatchUpPlan plan;
  const auto window = window_start(spec, engine_started);
  if (record.open_run && in_window(record.open_run->due, window)) {
    resume_open_run(plan, spec, *record.open_run, now);
  } else if (record.pending_retry && in_window(record.pending_retry->next_retry_at, window)) {
    const PendingRetry& retry = *record.pending_retry;
    plan.entry = DueEntry{spec.id, retry.run_id, retry.next_retry_at, retry.attempt};
  } else {
    plan.entry = missed_or_next_fire(spec, record, now, window);
  }
  return plan;
}

}  // namespace vesk
