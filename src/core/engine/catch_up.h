// What a timer with `catch_up` makes up when its function is registered for
// the first time after the engine opened its data directory.
//
// In order of precedence:
//  1. A run that the stop cut short (the log's last event for it is RUN_DUE,
//     RUN_STARTED or RUN_FAILED):
//     - RUN_DUE only: the function was never called; the same attempt is
//       queued again, due at once;
//     - RUN_STARTED: the attempt counts as failed (RUN_FAILED with
//       kInterruptedError) and the next attempt of the same run is due at
//       once (RUN_RETRYING), or the run is dead when no attempt is left;
//     - RUN_FAILED without a retry decision: the decision is made now, with
//       the usual backoff from the failure.
//  2. A retry that was pending: queued at its instant (at once if passed).
//  3. Otherwise the first regular fire after the last run's end (after the
//     timer's creation when it never ran): when it fell due while no engine
//     ran, it is queued at once, standing for every fire missed since; when
//     it is still ahead, it is queued for then (so an every-timer keeps its
//     interval across restarts). One-shots that already ran have none.
//
// With a window, work that fell due earlier than `window` before the engine
// started is not made up: a cut-short run or pending retry that old is left
// as a default timer leaves it, and the regular fire is the first one inside
// the window (for cron) or the one computed from now (other kinds).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/due_heap.h"
#include "events/events.h"
#include "table/state.h"
#include "time/instant.h"

namespace vesk {

// The failure text recorded for an attempt that a stop cut short.
inline constexpr std::string_view kInterruptedError = "interrupted: the engine stopped before the attempt finished";

struct CatchUpPlan {
  std::vector<Event> events;      // appended and applied first, in order
  std::optional<DueEntry> entry;  // then queued: a run id for a retry or a cut-short run
};

// `record` is the timer's entry in the table with `spec` (whose `catch_up`
// is set); `now` the registration instant; `engine_started` when the engine
// opened the data directory.
CatchUpPlan plan_catch_up(const TimerSpec& spec, const TimerRecord& record, Instant now, Instant engine_started);

}  // namespace vesk
