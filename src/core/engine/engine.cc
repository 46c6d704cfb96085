#include "engine/engine.h"

#include <cxxabi.h>

#include <algorithm>
#include <future>
#include <optional>
#include <span>

#include "engine/compaction.h"
#include "engine/engine_core.h"
#include "engine/run_id.h"
#include "storage/event_log.h"
#include "storage/snapshot.h"

namespace vesk {

namespace {

using StartedRun = Engine::Core::StartedRun;
using StartedRuns = std::shared_ptr<std::vector<std::shared_ptr<StartedRun>>>;

void run_task(const std::shared_ptr<Engine::Core>& core, const StartedRun& run);

std::expected<void, std::string> call_handler(TimerHandler& handler, const std::string& timer_id,
                                              const std::string& run_id) {
  try {
    return handler.call(timer_id, run_id);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended (pthread_exit): let it unwind
  } catch (const std::exception& e) {
    return std::unexpected(std::string("task panicked: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("task panicked: unknown failure"));
  }
}

void pass_turn(Engine::Core& c, const std::string& timer_id);

// Called with the engine lock held: the executing run of `timer_id` is
// over (or never started).
void end_executing_run(Engine::Core& c, const std::string& timer_id, const std::string& run_id) {
  c.end_run(timer_id, run_id);
  pass_turn(c, timer_id);
}

// Hands runs whose start is durable to the pool. Called without the engine
// lock; a run that cannot be handed over (the engine is going away) ends.
void hand_to_pool(Engine::Core& c, const StartedRuns& runs) {
  {
    std::lock_guard lock(c.pool_mutex);
    const std::shared_ptr<Engine::Core> core = c.self.lock();
    if (core && c.pool != nullptr) {
      std::vector<std::function<void()>> tasks;
      tasks.reserve(runs->size());
      for (std::size_t i = 0; i < runs->size(); ++i) {
        tasks.emplace_back([core, runs, i] { run_task(core, *(*runs)[i]); });
      }
      try {
        c.pool->submit_all(std::move(tasks));
        return;
      } catch (...) {
        // Out of memory queueing the runs: they end unrun below.
      }
    }
  }
  {
    std::lock_guard lock(c.mutex);
    for (const auto& run : *runs) end_executing_run(c, run->entry.timer_id, run->run_id);
  }
  c.idle.notify();
}

// Called with the engine lock held: the next run of `timer_id` that waits
// for its turn starts (RUN_STARTED, then the pool), or the timer has no run
// executing any more.
void pass_turn(Engine::Core& c, const std::string& timer_id) {
  const auto it = c.waiting.find(timer_id);
  if (it == c.waiting.end()) return;
  if (it->second.empty()) {
    c.waiting.erase(it);
    return;
  }
  std::shared_ptr<StartedRun> next = std::move(it->second.front());
  it->second.pop_front();
  next->started = c.clock->now();
  std::vector<Event> events;
  events.emplace_back(RunStarted{timer_id, next->run_id, next->started, next->entry.attempt,
                                 c.carried_beside(timer_id, next->run_id)});
  auto runs = std::make_shared<std::vector<std::shared_ptr<StartedRun>>>(1, next);
  auto applied = [&c, next](const Result<void>& written) {
    if (!written) end_executing_run(c, next->entry.timer_id, next->run_id);
  };
  auto then = [&c, runs](const Result<void>& written) {
    if (written) hand_to_pool(c, runs);
    c.idle.notify();
  };
  if (!c.submit(std::move(events), std::move(applied), std::move(then))) {
    end_executing_run(c, timer_id, next->run_id);
  }
}

// The settlement of a run whose call has returned: its events, and what
// comes next once they are durable (the next regular fire or the retry).
// Called without the engine lock.
void settle_run(Engine::Core& c, const StartedRun& run, std::expected<void, std::string> outcome) {
  const TimerSpec& spec = *run.spec;
  const std::string& id = spec.id;
  const Instant finished = c.clock->now();
  std::vector<Event> events;
  std::optional<DueEntry> retry;
  if (outcome) {
    const std::int64_t elapsed_ms = whole_millis_between(run.started, finished);
    events.emplace_back(RunSucceeded{id, run.run_id, finished, elapsed_ms > 0 ? static_cast<std::uint64_t>(elapsed_ms) : 0});
  } else {
    // The failed attempt's number is the run's own: a retry of an older run
    // that a restart left pending does not lend it its number.
    const std::uint32_t attempt = run.entry.attempt;
    // A retry instant that cannot be represented leaves no attempt.
    const std::optional<Instant> retry_at = next_attempt_at(spec.retry, attempt, finished);
    run.handler->failed(TimerHandler::Failure{id, run.run_id, attempt, spec.retry.max_attempts, outcome.error(),
                                              retry_at});
    events.emplace_back(RunFailed{id, run.run_id, finished, std::move(outcome.error()), attempt});
    if (retry_at) {
      events.emplace_back(RunRetrying{id, run.run_id, attempt + 1, *retry_at});
      retry = DueEntry{id, run.run_id, *retry_at, attempt + 1, run.entry.manual};
    } else {
      events.emplace_back(RunDead{id, run.run_id, finished});
    }
  }
  const bool next_regular = !run.entry.manual && (outcome || (!retry && is_repeating(spec.schedule)));
  auto applied = [&c, spec, run_id = run.run_id, finished, retry, next_regular](const Result<void>& written) {
    const TimerRecord* record = c.table.find(spec.id);
    // A paused or cancelled timer records the outcome and queues nothing.
    if (written && !(record && record->hold)) {
      if (retry) {
        if (!c.stopping && !c.closed) c.queue(*retry);
      } else if (next_regular) {
        c.reschedule(spec, finished);
      }
    }
    end_executing_run(c, spec.id, run_id);
  };
  auto then = [&c](const Result<void>&) { c.idle.notify(); };
  // The committer writes it: this thread is the pool's, and the next run
  // should not wait behind a sync.
  if (!c.submit(std::move(events), applied, then)) {
    {
      std::lock_guard lock(c.mutex);
      end_executing_run(c, id, run.run_id);
    }
    c.idle.notify();
  }
}

// One run of a timer once its start is durable: the call, then its
// settlement. Every path ends the run exactly once.
void run_task(const std::shared_ptr<Engine::Core>& core, const StartedRun& run) {
  Engine::Core& c = *core;
  if (!run.spec || !run.handler) {
    {
      std::lock_guard lock(c.mutex);
      c.settle_orphaned(run.entry.timer_id);
      end_executing_run(c, run.entry.timer_id, run.run_id);
    }
    c.idle.notify();
    return;
  }
  // The settlement depends on the run alone (its spec was copied when it
  // started), so it is queued without the engine lock: runs that end
  // together do not line up for it.
  settle_run(c, run, call_handler(*run.handler, run.entry.timer_id, run.run_id));
}

// Automatic compaction: the default threshold, and the pause after a
// failed attempt.
constexpr std::uint64_t kDefaultCompactBytes = std::uint64_t{64} << 20;
constexpr auto kCompactionRetryPause = std::chrono::minutes(1);

// The threshold for the log of `data_dir`: the fixed one when given, else
// 64 MiB or four times the snapshot's size, whichever is larger.
std::uint64_t compaction_threshold(const Engine::Core& c) {
  if (c.auto_compaction.fixed_threshold) return *c.auto_compaction.fixed_threshold;
  const auto snapshot = file_size(join_path(c.data_dir, kSnapshotFile));
  return std::max(kDefaultCompactBytes, snapshot ? *snapshot * 4 : 0);
}

// A compaction in steps (compaction.h); afterwards the threshold follows
// the new snapshot's size. Call from a thread that is not writing groups.
Result<void> compact_now(Engine::Core& c) {
  auto compacted = compact_in_steps(c);
  if (compacted) {
    std::lock_guard lock(c.auto_compaction_mutex);
    c.auto_compaction.threshold = compaction_threshold(c);
  }
  return compacted;
}

// After a group is written: hands a compaction to a run thread when the log
// has grown past the threshold (not while one is on its way, nor within a
// minute of a failed one, nor once the engine stops).
void maybe_compact(Engine::Core& c) {
  if (c.stopping || c.closed) return;
  {
    std::lock_guard lock(c.auto_compaction_mutex);
    Engine::Core::AutoCompaction& a = c.auto_compaction;
    if (a.threshold == 0 || a.queued || std::chrono::steady_clock::now() < a.not_before) return;
    const auto size = c.log.size();
    if (!size || *size < a.threshold) return;
    a.queued = true;
  }
  std::lock_guard lock(c.pool_mutex);
  if (c.pool == nullptr) return;
  c.pool->submit([&c] {
    auto compacted = (c.stopping || c.closed) ? Result<void>() : compact_now(c);
    {
      std::lock_guard lock(c.auto_compaction_mutex);
      c.auto_compaction.queued = false;
      if (!compacted) c.auto_compaction.not_before = std::chrono::steady_clock::now() + kCompactionRetryPause;
    }
    if (!compacted && !c.closed && c.on_compaction_failed) c.on_compaction_failed(compacted.error().message());
  });
}

// Once the engine is closed: waits for a compaction that is moving the log
// files (one that reads `closed` after it has been set moves nothing), so
// that they are at rest when shutdown returns.
void wait_for_files_at_rest(const Engine::Core& c) {
  while (c.compaction_seq.load() % 2 != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The loop wakes at least this often even when nothing is due sooner, so a
// change of the system clock is noticed within that time.
constexpr std::int64_t kLongestSleepMs = 1000;
// With nothing queued the loop polls at this pace.
constexpr std::int64_t kEmptyHeapSleepMs = 100;

// `at` moved by `ms` milliseconds (which may be negative).
Instant plus_millis(Instant at, std::int64_t ms) {
  std::int64_t nanos = static_cast<std::int64_t>(at.nanos) + (ms % 1000) * 1'000'000;
  std::int64_t seconds = at.seconds + ms / 1000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  } else if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++seconds;
  }
  return Instant{seconds, static_cast<std::uint32_t>(nanos)};
}

}  // namespace

Engine::Engine(std::shared_ptr<Core> core, std::chrono::milliseconds idle_thread_timeout)
    : core_(std::move(core)), pool_(idle_thread_timeout) {
  Core* c = core_.get();
  // One group is written at a time (the queue's writer turn); after a
  // failed write or sync nothing more is written.
  auto write = [c, failure = std::optional<EngineError>()](std::span<const CommitQueue::Batch> group) mutable
      -> Result<void> {
    if (failure) return std::unexpected(*failure);
    std::vector<std::string> lines;
    std::uint64_t bytes = 0;
    for (const CommitQueue::Batch& batch : group) {
      for (const Event& event : batch.events) {
        lines.push_back(encode_event_line(event));
        bytes += lines.back().size() + 1;
      }
    }
    if (lines.empty()) return {};
    Result<void> written = keep_bridge(*c, bytes);
    if (written) written = c->log.append_lines(lines);
    if (!written) {
      failure = written.error();
    } else {
      c->log_written += bytes;
      maybe_compact(*c);
    }
    return written;
  };
  auto settle = [c](std::span<CommitQueue::Batch> group, const Result<void>& written) {
    std::lock_guard lock(c->mutex);
    if (!written) c->stop_after_failed_append(written.error());
    // Settled on the thread that wrote the group, right after it: nothing
    // has been written since.
    if (written) c->log_applied = c->log_written;
    for (CommitQueue::Batch& batch : group) {
      if (written) {
        for (const Event& event : batch.events) vesk::apply(c->table, event);
      }
      if (batch.applied) batch.applied(written);
    }
  };
  commits_ = std::make_unique<CommitQueue>(std::move(write), std::move(settle));
  core_->commits = commits_.get();
  core_->pool = &pool_;
}

std::shared_ptr<Engine> Engine::create(OpenedStorage storage, Options options) {
  open_rebuilt(storage.table);
  auto core = std::make_shared<Core>(std::move(storage), std::move(options.clock));
  core->self = core;
  core->on_stop = std::move(options.on_stop);
  core->on_compaction_failed = std::move(options.on_compaction_failed);
  core->auto_compaction.fixed_threshold = options.compact_bytes;
  core->auto_compaction.threshold = compaction_threshold(*core);
  return std::shared_ptr<Engine>(new Engine(std::move(core), options.idle_thread_timeout));
}

Engine::~Engine() {
  stop();
  // Runs whose start is queued reach the pool before it joins its threads;
  // their settlements reach the committer, which ends last.
  commits_->wait_idle();
  std::lock_guard lock(core_->pool_mutex);
  core_->pool = nullptr;  // the pool goes first
}

std::uint64_t Engine::groups_written() const { return commits_->groups(); }

void Engine::stop() {
  {
    std::lock_guard lock(core_->mutex);
    core_->loop_exit = true;
  }
  core_->wake.notify();
  std::lock_guard lock(scheduler_mutex_);
  if (scheduler_.joinable()) scheduler_.join();
}

const std::string& Engine::data_dir() const { return core_->data_dir; }
const std::string& Engine::lock_path() const { return core_->lock_path; }
void Engine::close_lock_after_fork() { core_->lock_file.close_inherited(); }

Result<void> Engine::register_timer(const std::string& id, Schedule schedule, std::optional<RetryPolicy> retry,
                                    std::optional<std::string> timezone, std::shared_ptr<TimerHandler> handler,
                                    std::optional<CatchUp> catch_up) {
  std::vector<TimerRegistration> one;
  one.push_back(TimerRegistration{id, std::move(schedule), std::move(retry), std::move(timezone), std::move(handler),
                                  std::move(catch_up)});
  return register_timers(std::move(one));
}

Result<void> Engine::register_timers(std::vector<TimerRegistration> registrations) {
  std::vector<std::string> fn_names;
  fn_names.reserve(registrations.size());
  for (const TimerRegistration& r : registrations) fn_names.push_back(r.handler->name());

  Core& c = *core_;
  std::optional<std::future<Result<void>>> written;
  {
    std::lock_guard lock(c.mutex);
    if (c.stopping || c.closed) return std::unexpected(EngineError::shut_down());
    // One reading of the clock: a new timer's first fire counts from its
    // creation, as a catch-up timer's does after every restart.
    const Instant now = c.clock->now();
    std::vector<Event> events;
    // What each registration does to the engine once its events are durable.
    std::vector<std::function<void()>> effects;
    std::vector<TimerSpec> logged_specs;
    for (std::size_t i = 0; i < registrations.size(); ++i) {
      TimerRegistration& r = registrations[i];
      const TimerSpec* prior = nullptr;
      if (const auto unapplied = c.unapplied_specs.find(r.id); unapplied != c.unapplied_specs.end()) {
        prior = &unapplied->second;
      } else if (const TimerRecord* known = c.table.find(r.id); known && known->spec) {
        prior = &*known->spec;
      }
      // A catch-up one-shot delay counts once, from the timer's first
      // registration, not again from every start.
      if (auto* after = std::get_if<AfterSchedule>(&r.schedule); after && r.catch_up && prior) {
        if (const auto* stored = std::get_if<AfterSchedule>(&prior->schedule)) after->registered_at = stored->registered_at;
      }
      TimerSpec spec{r.id,
                     std::move(r.schedule),
                     r.retry.value_or(RetryPolicy{}),
                     r.timezone.value_or("UTC"),
                     prior ? prior->created_at : now,
                     std::move(r.catch_up)};
      const bool changed = prior && !(*prior == spec);
      if (!prior || changed) {
        events.emplace_back(prior ? Event(TimerUpdated{spec}) : Event(TimerCreated{spec}));
        c.unapplied_specs.insert_or_assign(r.id, spec);
        logged_specs.push_back(spec);
      }
      std::optional<std::vector<DueEntry>> plan_entries;
      const TimerRecord* record = c.table.find(r.id);
      if (c.awaiting_registration.erase(r.id) > 0 && spec.catch_up && !(record && record->hold)) {
        static const TimerRecord kNone;
        CatchUpPlan plan = plan_catch_up(spec, record ? *record : kNone, now, c.opened_at);
        for (Event& event : plan.events) events.push_back(std::move(event));
        plan_entries = std::move(plan.entries);
      }
      effects.push_back([&c, spec = std::move(spec), changed, handler = std::move(r.handler),
                         fn_name = std::move(fn_names[i]), plan_entries = std::move(plan_entries), now]() mutable {
        const std::string& id = spec.id;
        if (changed) {
          c.release_busy(id, c.heap.remove_timer(id));
          c.table.at(id).next_run.reset();
        }
        TimerRecord& record = c.table.at(id);
        if (record.hold == TimerState::kCancelled) {
          // Registered again unchanged, a cancelled timer stays cancelled
          // and its function is let go (a changed spec lifted the hold).
          c.handlers.erase(id);
          record.fn_name.reset();
          return;
        }
        c.handlers[id] = std::move(handler);
        record.fn_name = std::move(fn_name);
        if (!record.state || *record.state == TimerState::kOrphaned || *record.state == TimerState::kCancelled) {
          record.state = TimerState::kScheduled;
        }
        if (record.hold) return;  // paused: nothing is queued until it is resumed
        if (plan_entries) {
          c.follow_plan(id, std::move(*plan_entries));
        } else if (!record.next_run && !c.busy.contains(id)) {
          c.reschedule(spec, now);
        }
      });
    }
    if (events.empty()) {
      for (auto& effect : effects) effect();
      return {};
    }
    auto applied = [&c, effects = std::move(effects), logged_specs = std::move(logged_specs)](
                       const Result<void>& written) mutable {
      for (const TimerSpec& spec : logged_specs) {
        if (const auto it = c.unapplied_specs.find(spec.id); it != c.unapplied_specs.end() && it->second == spec) {
          c.unapplied_specs.erase(it);
        }
      }
      if (!written) return;
      for (auto& effect : effects) effect();
    };
    written = c.submit_awaited(std::move(events), std::move(applied));
    if (!written) return std::unexpected(EngineError::shut_down());
  }
  return wait_for(std::move(*written));
}

Result<void> Engine::wait_for(std::future<Result<void>> written) {
  // The caller waits anyway: it writes the group itself when nobody else is.
  commits_->commit_here();
  return written.get();
}

Result<TimerStatus> Engine::status_after(const std::string& id) const {
  auto after = status(id);
  if (!after) return std::unexpected(EngineError::timer_not_found(id));
  return *after;
}

std::optional<TimerStatus> Engine::status(const std::string& id) const {
  std::lock_guard lock(core_->mutex);
  return status_of(core_->table, id);
}

std::vector<TimerStatus> Engine::list() const {
  std::lock_guard lock(core_->mutex);
  std::vector<TimerStatus> statuses;
  statuses.reserve(core_->table.timers.size());
  for (const auto& [id, record] : core_->table.timers) {
    if (!record.spec) continue;
    if (auto status = status_of(id, record)) statuses.push_back(std::move(*status));
  }
  return statuses;
}

std::size_t Engine::timer_count() const {
  std::lock_guard lock(core_->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(
      core_->table.timers, [](const auto& entry) { return entry.second.spec && entry.second.state; }));
}

Result<void> Engine::start_scheduler() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return std::unexpected(EngineError::shut_down());
    if (core_->started) return std::unexpected(EngineError::already_started());
    core_->started = true;
  }
  std::lock_guard lock(scheduler_mutex_);
  scheduler_ = std::thread([this] {
    try {
      run_loop();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Out of memory in the loop's bookkeeping: no further run can be
      // trusted to be recorded, so the engine stops as after a failed append.
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      core_->stopping = true;
    }
    core_->idle.notify();
  });
  return {};
}

// Called with the engine lock held: records every run due now as one
// group (RUN_DUE, and RUN_STARTED for those whose timer has no run
// executing; the others wait for their turn), and hands the runs that start
// to the pool once it is durable. True when the group is queued for the
// caller to commit.
bool Engine::start_runs(std::vector<DueEntry> due) {
  Core& c = *core_;
  c.in_flight += due.size();

  // Every run due now, and the ones among them that start now.
  auto all = std::make_shared<std::vector<std::shared_ptr<StartedRun>>>();
  auto starting = std::make_shared<std::vector<std::shared_ptr<StartedRun>>>();
  all->reserve(due.size());
  std::vector<Event> events;
  events.reserve(2 * due.size());
  const Instant started = c.clock->now();
  for (DueEntry& entry : due) {
    std::string run_id = entry.run_id ? *entry.run_id : new_run_id(started);
    // A fire leaving the heap makes its timer busy until the run ends; a
    // run queued with its id was counted when it was queued.
    if (!entry.run_id) c.busy[entry.timer_id].push_back(run_id);
    events.emplace_back(RunDue{entry.timer_id, run_id, entry.due});
    auto run = std::make_shared<StartedRun>(StartedRun{std::move(entry), std::move(run_id), started, nullptr, std::nullopt});
    all->push_back(run);
    const auto [turns, idle] = c.waiting.try_emplace(run->entry.timer_id);
    if (!idle) {
      // Queued for its turn now, not once RUN_DUE is applied: the run
      // executing may end in between.
      turns->second.push_back(std::move(run));
      continue;
    }
    events.emplace_back(RunStarted{run->entry.timer_id, run->run_id, started, run->entry.attempt,
                                   c.carried_beside(run->entry.timer_id, run->run_id)});
    starting->push_back(std::move(run));
  }
  auto applied = [&c, all, starting](const Result<void>& written) {
    for (const auto& run : *all) {
      const std::string& id = run->entry.timer_id;
      TimerRecord* record = c.table.find(id);
      // The fire has left the queue either way: run now, or never. A run
      // asked for by hand leaves the regular fire queued.
      if (record != nullptr && !run->entry.manual) record->next_run.reset();
      if (written) {
        if (record != nullptr) run->spec = record->spec;
        if (const auto it = c.handlers.find(id); it != c.handlers.end()) run->handler = it->second;
      } else if (std::ranges::find(*starting, run) != starting->end()) {
        end_executing_run(c, id, run->run_id);
      } else if (const auto turns = c.waiting.find(id); turns != c.waiting.end()) {
        // Still waiting for its turn: it leaves the line. One whose turn
        // came already ends with its own start's failure.
        if (const auto waiting = std::ranges::find(turns->second, run); waiting != turns->second.end()) {
          turns->second.erase(waiting);
          c.end_run(id, run->run_id);
        }
      }
    }
  };
  auto then = [&c, starting](const Result<void>& written) {
    if (written && !starting->empty()) hand_to_pool(c, starting);
    c.idle.notify();
  };
  if (!c.submit(std::move(events), applied, std::move(then), true)) {
    applied(std::unexpected(EngineError::shut_down()));
    c.idle.notify();
    return false;
  }
  return true;
}

void Engine::run_loop() {
  Core& c = *core_;
  while (true) {
    std::optional<Instant> earliest;
    bool started_runs = false;
    {
      LockAhead lock(c.mutex);
      if (c.stopping || c.loop_exit) {
        const bool idle = c.stopping && c.in_flight == 0;
        const std::optional<std::string> reason = c.stop_reason;
        lock.unlock();
        if (idle) c.idle.notify();
        // The loop ends once, and only here: the reason is told once.
        if (reason && c.on_stop) c.on_stop(*reason);
        return;
      }
      const Instant now = c.clock->now();
      std::vector<DueEntry> due = c.heap.take_due(now);
      earliest = c.heap.earliest_due();
      if (!due.empty()) started_runs = start_runs(std::move(due));
      // The sleep below ends about then (measured from a later reading of
      // the clock, and cut to whole milliseconds); an entry queued for
      // before it wakes the loop, one queued for later waits for it.
      std::int64_t until_ms = earliest ? kLongestSleepMs : kEmptyHeapSleepMs;
      if (earliest) until_ms = std::min(until_ms, std::max<std::int64_t>(whole_millis_between(now, *earliest), 0));
      c.loop_wakes_at = plus_millis(now, until_ms - 1);
    }

    // The runs just started are durable soonest when the loop writes their
    // group itself (unless someone else is writing, who then takes it).
    if (started_runs) commits_->commit_here();

    std::int64_t sleep_ms = kEmptyHeapSleepMs;
    if (earliest) {
      const std::int64_t left = whole_millis_between(c.clock->now(), *earliest);
      sleep_ms = left < 1 ? 0 : std::min(left, kLongestSleepMs);
    }
    c.wake.wait_for(std::chrono::milliseconds(sleep_ms));
  }
}

std::optional<std::string> Engine::stop_reason() const {
  std::lock_guard lock(core_->mutex);
  return core_->stop_reason;
}

Result<void> Engine::shutdown(std::chrono::nanoseconds limit, std::optional<std::string> reason) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mutex);
    if (reason && !c.stopping && !c.closed) c.stop_reason = std::move(reason);
    if (c.closed) return {};
    if (!c.started) {
      c.closed = true;
      wait_for_files_at_rest(c);
      return {};
    }
    c.stopping = true;
  }
  c.wake.notify();

  using SteadyClock = std::chrono::steady_clock;
  const auto now = SteadyClock::now();
  const bool bounded = limit < SteadyClock::time_point::max() - now;
  const auto deadline = bounded ? now + std::chrono::duration_cast<SteadyClock::duration>(limit)
                                : SteadyClock::time_point::max();
  while (true) {
    const std::uint64_t ticket = c.idle.ticket();
    {
      std::lock_guard lock(c.mutex);
      if (c.in_flight == 0) {
        c.closed = true;
        break;
      }
    }
    if (bounded) {
      if (!c.idle.wait_until(ticket, deadline)) {
        return std::unexpected(EngineError::shutdown_timeout(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
      }
    } else {
      c.idle.wait(ticket);
    }
  }
  wait_for_files_at_rest(c);
  return {};
}

Result<TimerStatus> Engine::trigger(const std::string& id) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mutex);
    const auto found = c.operable(id);
    if (!found) return std::unexpected(found.error());
    const TimerRecord* record = *found;
    if (record->hold == TimerState::kPaused) return std::unexpected(EngineError::refused("cannot trigger a paused timer: " + id));
    if (record->hold == TimerState::kCancelled) {
      return std::unexpected(EngineError::refused("cannot trigger a cancelled timer: " + id));
    }
    if (!c.handlers.contains(id)) {
      return std::unexpected(EngineError::refused("no function is registered in this process for timer: " + id));
    }
    c.queue(DueEntry{id, std::nullopt, c.clock->now(), 1, true});
  }
  return status_after(id);
}

Result<TimerStatus> Engine::pause(const std::string& id) { return operate(id, Operation::kPause); }
Result<TimerStatus> Engine::resume(const std::string& id) { return operate(id, Operation::kResume); }
Result<TimerStatus> Engine::cancel(const std::string& id) { return operate(id, Operation::kCancel); }

Result<TimerStatus> Engine::operate(const std::string& id, Operation operation) {
  Core& c = *core_;
  std::optional<std::future<Result<void>>> written;
  {
    std::lock_guard lock(c.mutex);
    const auto found = c.operable(id);
    if (!found) return std::unexpected(found.error());
    const TimerRecord* record = *found;
    const Instant now = c.clock->now();
    const bool cancelled = record->hold == TimerState::kCancelled;
    const bool paused = record->hold == TimerState::kPaused;
    std::optional<Event> event;
    switch (operation) {
      case Operation::kPause:
        if (cancelled) return std::unexpected(EngineError::refused("cannot pause a cancelled timer: " + id));
        if (!paused) event = TimerPaused{id, now};
        break;
      case Operation::kResume:
        if (cancelled) return std::unexpected(EngineError::refused("cannot resume a cancelled timer: " + id));
        if (paused) event = TimerResumed{id, now};  // resuming what is not paused changes nothing
        break;
      case Operation::kCancel:
        if (!cancelled) event = TimerCancelled{id, now};
        break;
    }
    if (event) {
      auto applied = [&c, id, operation, now](const Result<void>& written) {
        if (!written) return;
        TimerRecord& r = c.table.at(id);
        if (operation == Operation::kResume) {
          if (c.handlers.contains(id) && !r.next_run && !c.busy.contains(id)) c.reschedule(*r.spec, now);
          return;
        }
        // The queued fire and any queued retry go; a run in flight ends
        // and records its outcome, but queues nothing.
        c.release_busy(id, c.heap.remove_timer(id));
        r.next_run.reset();
        if (operation == Operation::kCancel) {
          c.handlers.erase(id);
          r.fn_name.reset();
        }
      };
      written = c.submit_awaited({std::move(*event)}, std::move(applied));
      if (!written) return std::unexpected(EngineError::shut_down());
    }
  }
  if (written) {
    if (auto durable = wait_for(std::move(*written)); !durable) return std::unexpected(durable.error());
  }
  return status_after(id);
}

Result<void> Engine::compact() {
  Core& c = *core_;
  return compact_now(c);
}

Result<json::Value> Engine::history(const std::string& id, std::optional<std::uint64_t> limit) const {
  std::atomic<std::uint64_t>& seq = core_->compaction_seq;
  while (true) {
    const std::uint64_t before = seq.load(std::memory_order_acquire);
    if (before % 2 == 0) {
      // Taken after `before`: a compaction that begins meanwhile changes
      // the sequence, so this length belongs to the log read below.
      std::uint64_t applied;
      {
        std::lock_guard lock(core_->mutex);
        applied = core_->log_applied;
      }
      auto entries = timer_history(core_->data_dir, id, limit, applied);
      if (seq.load(std::memory_order_acquire) == before) return entries;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a compaction is moving the files
  }
}

}  // namespace vesk
