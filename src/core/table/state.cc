#include "table/state.h"

namespace vesk {

std::optional<TimerState> timer_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTimerStateNames.size(); ++i) {
    if (kTimerStateNames[i] == name) return static_cast<TimerState>(i);
  }
  return std::nullopt;
}

namespace {

bool same_durable_fields(const TimerRecord& a, const TimerRecord& b) {
  return a.spec == b.spec && a.state == b.state && a.last_run == b.last_run && a.next_run == b.next_run &&
         a.retries_7d == b.retries_7d && a.pending_retry == b.pending_retry && a.open_run == b.open_run &&
         a.hold == b.hold;
}

bool covers(const EngineState& a, const EngineState& b) {
  static const TimerRecord kEmpty;
  for (const auto& [id, record] : a.timers) {
    const TimerRecord* other = b.find(id);
    if (!same_durable_fields(record, other ? *other : kEmpty)) return false;
  }
  return true;
}

}  // namespace

bool EngineState::same_durable_content(const EngineState& other) const {
  return covers(*this, other) && covers(other, *this);
}

namespace {

struct Applier {
  EngineState& s;

  // The run's outcome is in the log: it is no longer open. An outcome of an
  // older run leaves a newer open run alone.
  static void close_run(TimerRecord& t, const std::string& run_id) {
    if (t.open_run && t.open_run->run_id == run_id) t.open_run.reset();
  }

  void operator()(const TimerCreated& e) const {
    TimerRecord& t = s.at(e.spec.id);
    t.state = TimerState::kOrphaned;
    t.spec = e.spec;
  }
  // A paused or cancelled timer keeps that state whatever its runs do.
  static void set_state(TimerRecord& t, TimerState state) { t.state = t.hold ? *t.hold : state; }

  void operator()(const TimerUpdated& e) const {
    TimerRecord& t = s.at(e.spec.id);
    t.spec = e.spec;
    // A new definition of a cancelled timer is a new decision: it is back.
    if (t.hold == TimerState::kCancelled) t.hold.reset();
  }
  void operator()(const TimerPaused& e) const {
    TimerRecord& t = s.at(e.timer_id);
    t.state = TimerState::kPaused;
    t.hold = TimerState::kPaused;
  }
  void operator()(const TimerResumed& e) const {
    TimerRecord& t = s.at(e.timer_id);
    t.state = t.fn_name ? TimerState::kScheduled : TimerState::kOrphaned;
    t.hold.reset();
  }
  void operator()(const TimerCancelled& e) const {
    TimerRecord& t = s.at(e.timer_id);
    t.state = TimerState::kCancelled;
    t.hold = TimerState::kCancelled;
  }
  void operator()(const RunDue& e) const {
    TimerRecord& t = s.at(e.timer_id);
    set_state(t, TimerState::kRunning);
    const bool retry = t.pending_retry && t.pending_retry->run_id == e.run_id;
    t.open_run = OpenRun{e.run_id, e.scheduled_at, retry ? t.pending_retry->attempt : 1, false, std::nullopt};
  }
  void operator()(const RunStarted& e) const {
    TimerRecord& t = s.at(e.timer_id);
    set_state(t, TimerState::kRunning);
    // A new run starting while an older run's retry is still pending (one
    // that a restart left unqueued) settles that retry: it will never run.
    if (t.pending_retry && t.pending_retry->run_id != e.run_id) t.pending_retry.reset();
    const Instant due = t.open_run && t.open_run->run_id == e.run_id ? t.open_run->due : e.started_at;
    t.open_run = OpenRun{e.run_id, due, e.attempt, true, std::nullopt};
  }
  void operator()(const RunSucceeded& e) const {
    TimerRecord& t = s.at(e.timer_id);
    set_state(t, TimerState::kScheduled);
    t.last_run = LastRunInfo{e.run_id, e.finished_at, e.duration_ms, "OK"};
    t.pending_retry.reset();
    close_run(t, e.run_id);
  }
  void operator()(const RunFailed& e) const {
    TimerRecord& t = s.at(e.timer_id);
    t.last_run = LastRunInfo{e.run_id, e.finished_at, std::nullopt, "FAILED: " + e.error};
    if (!t.open_run || t.open_run->run_id != e.run_id) {
      t.open_run = OpenRun{e.run_id, e.finished_at, e.attempt, true, std::nullopt};
    }
    t.open_run->attempt = e.attempt;
    t.open_run->failed_at = e.finished_at;
  }
  void operator()(const RunRetrying& e) const {
    TimerRecord& t = s.at(e.timer_id);
    set_state(t, TimerState::kRetrying);
    t.pending_retry = PendingRetry{e.run_id, e.next_retry_at, e.attempt};
    const std::uint32_t retries = t.retries_7d.value_or(0);
    t.retries_7d = retries == UINT32_MAX ? retries : retries + 1;  // a counter that only grows must not wrap to 0
    close_run(t, e.run_id);
  }
  void operator()(const RunDead& e) const {
    TimerRecord& t = s.at(e.timer_id);
    set_state(t, TimerState::kDead);
    t.last_run = LastRunInfo{e.run_id, e.at, std::nullopt, "DEAD"};
    t.pending_retry.reset();
    close_run(t, e.run_id);
  }
};

}  // namespace

void apply(EngineState& state, const Event& event) { std::visit(Applier{state}, event); }

void open_rebuilt(EngineState& state) {
  for (auto& [id, record] : state.timers) {
    record.next_run.reset();
    record.fn_name.reset();
    if (record.spec) record.state = record.hold.value_or(TimerState::kOrphaned);
  }
}

}  // namespace vesk
