// The engine's interior: everything behind the engine lock, and the
// bookkeeping steps of the run path that are taken with that lock held.
// Included by the engine and by its tests only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/catch_up.h"
#include "engine/commit_queue.h"
#include "engine/thread_pool.h"
#include "engine/due_heap.h"
#include "engine/fair_mutex.h"
#include "engine/engine.h"
#include "engine/signals.h"
#include "storage/event_log.h"
#include "table/state.h"

namespace vesk {

struct Engine::Core {
  Core(OpenedStorage storage, std::shared_ptr<const Clock> clock)
      : data_dir(std::move(storage.data_dir)),
        lock_path(storage.lock.path()),
        clock(std::move(clock)),
        lock_file(std::move(storage.lock)),
        log(std::move(storage.log)),
        log_written(storage.log_length),
        table(std::move(storage.table)),
        log_applied(storage.log_length),
        opened_at(this->clock->now()) {
    for (const auto& [id, record] : table.timers) {
      if (record.spec) awaiting_registration.insert(id);
    }
  }

  const std::string data_dir;
  const std::string lock_path;
  const std::shared_ptr<const Clock> clock;
  WakeSignal wake;
  IdleSignal idle;
  DirectoryLock lock_file;
  // Written only by the writer of the current group (the committer thread,
  // or a submitter committing its own group) and by exclusive jobs; never
  // under the engine lock.
  AofWriter log;
  // The log's length after the last group written; kept like `log`.
  std::uint64_t log_written;
  // Set by the engine right after construction; lives as long as the engine.
  CommitQueue* commits = nullptr;

  FairMutex mutex;  // the engine lock: everything below
  EngineState table;
  // How much of the current log `table` has applied, always whole lines:
  // history reads no further, so it never shows an event that a status
  // read after it does not reflect. The writer's next group may be on its
  // way past it, written but not yet synced or applied.
  std::uint64_t log_applied;
  // When the engine took over the directory, and the timers of the rebuilt
  // table whose function has not been registered since: their first
  // registration is where a catch-up timer makes up missed work.
  const Instant opened_at;
  std::unordered_set<std::string> awaiting_registration;
  // Specs of registrations whose events are queued but not yet durable: a
  // registration of the same timer decides against them, not the table.
  std::unordered_map<std::string, TimerSpec> unapplied_specs;
  DueHeap heap;
  std::unordered_map<std::string, std::shared_ptr<TimerHandler>> handlers;
  // Per timer, the runs the engine still carries, by run id: executing,
  // waiting for their turn, or queued in the heap with their id (retries,
  // runs made up after a restart); an id appears once per carrying. A timer
  // that is busy gets no extra fire from a new registration; its run queues
  // the successor.
  std::unordered_map<std::string, std::vector<std::string>> busy;
  // A run whose RUN_DUE is queued: what its task needs once its start is
  // durable (the handler and spec are taken when RUN_DUE is applied).
  struct StartedRun {
    DueEntry entry;
    std::string run_id;
    Instant started;
    std::shared_ptr<TimerHandler> handler;
    std::optional<TimerSpec> spec;
  };
  // Runs of one timer execute one at a time. A run that falls due while
  // another of its timer executes records RUN_DUE only and waits here, in
  // order, with what it needs to run; it records RUN_STARTED when its turn
  // comes, so that the log says "started" only of runs whose function may
  // have been called. A timer has an entry while one of its runs executes.
  std::unordered_map<std::string, std::deque<std::shared_ptr<StartedRun>>> waiting;
  // This engine, for the tasks that its runs hand to the pool.
  std::weak_ptr<Core> self;
  bool started = false;
  // Written under the lock; read without it by runs queueing their
  // settlements.
  std::atomic<bool> closed = false;
  std::atomic<bool> stopping = false;  // written under the lock; the loop may peek without it
  // Why the engine stopped when nobody in its own program asked it to: the
  // failed append's error text, or the reason given with the request.
  std::optional<std::string> stop_reason;
  std::function<void(const std::string&)> on_stop;  // set once, before the loop starts
  // Odd while a compaction moves the log generations, bumped again when it
  // is done: readers of both generations try again when it changed, and a
  // shutdown waits for it to be even.
  std::atomic<std::uint64_t> compaction_seq = 0;
  // One compaction at a time; one snapshot writer at a time.
  std::mutex compaction_mutex;
  std::mutex snapshot_mutex;
  // While a compaction has begun a new log but not yet written the snapshot
  // at its start: the length the new log must stay below (0: none).
  std::atomic<std::uint64_t> bridge_limit = 0;
  // Tests only: a compaction ends after the step for which this returns
  // true, leaving the files a crash there would leave.
  std::function<bool(int step)> compaction_stops_after;
  // Tests only: consulted before each file operation with which step 3 of
  // a compaction switches the log; an error it returns is that operation's,
  // which then does not happen.
  enum class LogSwitchStep : std::uint8_t { kPrepare, kRotate, kInstall, kSyncDirectory, kPutBack };
  std::function<Result<void>(LogSwitchStep)> log_switch_fault;

  // Automatic compaction, under its own lock (taken without the others).
  std::mutex auto_compaction_mutex;
  struct AutoCompaction {
    std::optional<std::uint64_t> fixed_threshold;  // the option; 0: off
    std::uint64_t threshold = 0;                   // 0: off
    bool queued = false;
    std::chrono::steady_clock::time_point not_before{};
  } auto_compaction;
  std::function<void(const std::string&)> on_compaction_failed;  // set once, before the engine runs
  // The run pool, for telling a failure on a run thread; null once the
  // engine is being destroyed.
  std::mutex pool_mutex;
  ThreadPool* pool = nullptr;
  bool loop_exit = false;  // the scheduler thread is told to end
  // When the sleeping loop wakes by itself at the latest; unknown before it
  // first sleeps.
  std::optional<Instant> loop_wakes_at;
  std::uint64_t in_flight = 0;

  // ---- Called with `mutex` held.

  // After the first failed write or sync nothing more is appended and no
  // further function is called; the line is printed once.
  void stop_after_failed_append(const EngineError& error) { stop_after("durable log append failed", error); }

  // The same after any failure that leaves no log to append to safely;
  // `failed` says what failed, in the printed line.
  void stop_after(std::string_view failed, const EngineError& error) {
    const bool first = !closed || !stopping;
    closed = true;
    stopping = true;
    if (!stop_reason) stop_reason = error.message();
    if (first) {
      const std::string line =
          "[vesk] ERROR: stopping engine after " + std::string(failed) + ": " + error.message() + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
    wake.notify();
  }

  // Queues `events` to be made durable; `applied` runs under this lock once
  // they are (or with the error), `then` after it with the lock released.
  // Nothing is queued once the engine has stopped: false.
  // With `for_caller`, the caller commits the batch itself once it has
  // released this lock (CommitQueue::commit_here). The one call here that
  // may be made without the lock: a run's settlement, which reads nothing
  // of the table.
  bool submit(std::vector<Event> events, std::function<void(const Result<void>&)> applied,
              std::function<void(const Result<void>&)> then = {}, bool for_caller = false) {
    if (closed) return false;
    CommitQueue::Batch batch{std::move(events), std::move(applied), std::move(then)};
    if (for_caller) {
      commits->submit_for_caller(std::move(batch));
    } else {
      commits->submit(std::move(batch));
    }
    return true;
  }

  // `submit` of a batch whose submitter waits for it: queued for the caller
  // to commit once it has released this lock (Engine::wait_for), or nothing
  // once the engine has stopped.
  std::optional<std::future<Result<void>>> submit_awaited(std::vector<Event> events,
                                                          std::function<void(const Result<void>&)> applied) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto written = done->get_future();
    if (!submit(std::move(events), std::move(applied), [done](const Result<void>& w) { done->set_value(w); }, true)) {
      return std::nullopt;
    }
    return written;
  }

  // The timer an operator's request names: "engine has already been shut
  // down" while stopping, "timer not found: " for one the table does not
  // know.
  Result<const TimerRecord*> operable(const std::string& id) const {
    if (stopping || closed) return std::unexpected(EngineError::shut_down());
    const TimerRecord* record = table.find(id);
    if (record == nullptr || !record->spec || !record->state) return std::unexpected(EngineError::timer_not_found(id));
    return record;
  }

  void queue(DueEntry entry) {
    if (entry.run_id) busy[entry.timer_id].push_back(*entry.run_id);
    // The loop wakes by itself by then: a wake-up would only cost it (and
    // whoever holds this lock next) a pointless round.
    const bool sooner = !loop_wakes_at || entry.due < *loop_wakes_at;
    heap.push(std::move(entry));
    if (sooner) wake.notify();
  }

  void release_busy(const std::string& timer_id, std::string_view run_id) {
    const auto it = busy.find(timer_id);
    if (it == busy.end()) return;
    if (const auto run = std::ranges::find(it->second, run_id); run != it->second.end()) it->second.erase(run);
    if (it->second.empty()) busy.erase(it);
  }
  void release_busy(const std::string& timer_id, const std::vector<std::string>& run_ids) {
    for (const std::string& run_id : run_ids) release_busy(timer_id, run_id);
  }

  // The other runs of the timer that the engine carries beside `run_id`,
  // for its RUN_STARTED; nothing when there are none.
  std::optional<std::vector<std::string>> carried_beside(const std::string& timer_id, const std::string& run_id) const {
    const auto it = busy.find(timer_id);
    if (it == busy.end()) return std::nullopt;
    std::vector<std::string> others;
    for (const std::string& other : it->second) {
      if (other != run_id && std::ranges::find(others, other) == others.end()) others.push_back(other);
    }
    if (others.empty()) return std::nullopt;
    return others;
  }

  // A run that was in flight is over (or will never start).
  void end_run(const std::string& timer_id, std::string_view run_id) {
    if (in_flight > 0) --in_flight;
    release_busy(timer_id, run_id);
  }

  // Queues the timer's next regular fire, unless stopping.
  void reschedule(const TimerSpec& spec, Instant now) {
    if (stopping || closed) return;
    const auto next = next_fire(spec.schedule, now, spec.timezone);
    if (next && *next) {
      table.at(spec.id).next_run = **next;
      queue(DueEntry{spec.id, std::nullopt, **next, 1});
    } else if (TimerRecord* record = table.find(spec.id)) {
      record->next_run.reset();
    }
  }

  // Queues what a catch-up plan says comes next, once its events are applied.
  void follow_plan(const std::string& id, std::vector<DueEntry> entries) {
    TimerRecord& record = table.at(id);
    record.next_run.reset();
    for (DueEntry& entry : entries) {
      if (!entry.run_id) {
        record.next_run = entry.due;
      } else if (entry.attempt > 1) {
        record.state = TimerState::kRetrying;
      }
      if (!stopping && !closed) queue(std::move(entry));
    }
  }

  void settle_orphaned(const std::string& timer_id) {
    TimerRecord* record = table.find(timer_id);
    if (record == nullptr) return;
    record->fn_name.reset();
    if (record->state == TimerState::kScheduled || record->state == TimerState::kRunning ||
        record->state == TimerState::kRetrying) {
      record->state = TimerState::kOrphaned;
    }
  }
};

}  // namespace vesk
