// What a timer with `catch_up` makes up when its function is registered for
// the first time after the engine opened its data directory.
//
// Every run that the log left open is recovered on its own (runs of one
// timer may overlap: a trigger while one executed, a retry pending while
// the next fire ran):
//  - RUN_DUE only: the function was never called; the same attempt is
//    queued again, due at once;
//  - RUN_STARTED: the attempt counts as failed (RUN_FAILED with
//    kInterruptedError) and the next attempt of the same run is due at
//    once (RUN_RETRYING), or the run is dead when no attempt is left;
//  - RUN_FAILED without a retry decision: the decision is made now, with
//    the usual backoff from the failure;
//  - a pending retry: queued at its instant (at once if passed).
// One of the runs queued again carries the timer's regular fire (its end
// queues the next); the others are settled as runs asked for by hand.
// When no run is queued again, the regular fire comes next: after a run
// that died here, the first one from now (repeating timers); otherwise the
// first regular fire after the last run's end (after the timer's creation
// when it never ran): when it fell due while no engine ran, it is queued at
// once, standing for every fire missed since; when it is still ahead, it is
// queued for then (so an every-timer keeps its interval across restarts).
// One-shots that already ran have none.
//
// With a window, work that fell due earlier than `window` before the engine
// started is not made up. A cut-short run or pending retry that old is let
// go, and the timer fires as without `catch_up` (from now; an after-delay
// counts again from now). Of regular fires that old, the first of the
// timer's own sequence inside the window is made up (cron occurrences, every
// fires counted from the last run's end); a one-shot's single fire is too
// old, and it fires as without `catch_up`.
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
  // Then queued, in order: runs with their run id (retries, cut-short runs),
  // or the regular fire alone.
  std::vector<DueEntry> entries;
};

// `record` is the timer's entry in the table with `spec` (whose `catch_up`
// is set); `now` the registration instant; `engine_started` when the engine
// opened the data directory.
CatchUpPlan plan_catch_up(const TimerSpec& spec, const TimerRecord& record, Instant now, Instant engine_started);

}  // namespace vesk
