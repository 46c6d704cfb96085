#include "table/state.h"

#include <algorithm>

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
         a.retries_7d == b.retries_7d && a.pending_retries == b.pending_retries && a.open_runs == b.open_runs &&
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

template <typename Run>
Run* find_run(std::vector<Run>& runs, std::string_view run_id) {
  const auto it = std::ranges::find(runs, run_id, &Run::run_id);
  return it == runs.end() ? nullptr : &*it;
}

// Puts `run` in place of the entry of its run id, or after the others.
template <typename Run>
Run& put_run(std::vector<Run>& runs, Run run) {
  if (Run* known = find_run(runs, run.run_id)) return *known = std::move(run);
  return runs.emplace_back(std::move(run));
}

template <typename Run>
void erase_run(std::vector<Run>& runs, std::string_view run_id) {
  std::erase_if(runs, [&](const Run& run) { return run.run_id == run_id; });
}

struct Applier {
  EngineState& s;

  // The run's outcome is in the log: it is no longer open. Other runs of
  // the timer are left alone.
  static void close_run(TimerRecord& t, const std::string& run_id) { erase_run(t.open_runs, run_id); }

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
    const PendingRetry* retry = find_run(t.pending_retries, e.run_id);
    put_run(t.open_runs, OpenRun{e.run_id, e.scheduled_at, retry ? retry->attempt : 1, false, std::nullopt});
  }
  void operator()(const RunStarted& e) const {
    TimerRecord& t = s.at(e.timer_id);
    set_state(t, TimerState::kRunning);
    // Runs that the engine no longer carries are over: a restart let them
    // go (a cut-short run, a retry it did not queue again). The engine
    // names the runs it still carries; lines without names carry none.
    const auto let_go = [&](const std::string& run_id) {
      return run_id != e.run_id && !(e.beside && std::ranges::find(*e.beside, run_id) != e.beside->end());
    };
    std::erase_if(t.pending_retries, [&](const PendingRetry& retry) { return let_go(retry.run_id); });
    std::erase_if(t.open_runs, [&](const OpenRun& run) { return let_go(run.run_id); });
    const OpenRun* known = find_run(t.open_runs, e.run_id);
    put_run(t.open_runs, OpenRun{e.run_id, known ? known->due : e.started_at, e.attempt, true, std::nullopt});
  }
  void operator()(const RunSucceeded& e) const {
    TimerRecord& t = s.at(e.timer_id);
    set_state(t, TimerState::kScheduled);
    t.last_run = LastRunInfo{e.run_id, e.finished_at, e.duration_ms, "OK"};
    erase_run(t.pending_retries, e.run_id);
    close_run(t, e.run_id);
  }
  void operator()(const RunFailed& e) const {
    TimerRecord& t = s.at(e.timer_id);
    t.last_run = LastRunInfo{e.run_id, e.finished_at, std::nullopt, "FAILED: " + e.error};
    OpenRun* run = find_run(t.open_runs, e.run_id);
    if (run == nullptr) run = &t.open_runs.emplace_back(OpenRun{e.run_id, e.finished_at, e.attempt, true, std::nullopt});
    run->attempt = e.attempt;
    run->failed_at = e.finished_at;
  }
  void operator()(const RunRetrying& e) const {
    TimerRecord& t = s.at(e.timer_id);
    set_state(t, TimerState::kRetrying);
    put_run(t.pending_retries, PendingRetry{e.run_id, e.next_retry_at, e.attempt});
    const std::uint32_t retries = t.retries_7d.value_or(0);
    t.retries_7d = retries == UINT32_MAX ? retries : retries + 1;  // a counter that only grows must not wrap to 0
    close_run(t, e.run_id);
  }
  void operator()(const RunDead& e) const {
    TimerRecord& t = s.at(e.timer_id);
    set_state(t, TimerState::kDead);
    t.last_run = LastRunInfo{e.run_id, e.at, std::nullopt, "DEAD"};
    erase_run(t.pending_retries, e.run_id);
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
