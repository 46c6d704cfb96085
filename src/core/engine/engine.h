// The engine: the timer table, the due-timer heap and the registered
// functions behind one lock, a scheduler thread that fires due timers, and a
// pool of threads that runs them.
//
// Every change is an event appended to the log and synced before it is
// applied to the table and acted on. Events are written in groups, by a
// committer thread or by a submitter that would wait anyway: the runs due
// together, the settlements of runs that end together and the registrations
// made together share one write and one sync, and the engine lock is never
// held across a sync. The first failed write or sync stops the engine for
// good.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/thread_pool.h"
#include "engine/timer_handler.h"
#include "table/timer_status.h"
#include "error.h"
#include "storage/data_dir.h"
#include "timer/retry.h"
#include "timer/schedule.h"

namespace vesk {

struct DueEntry;
class CommitQueue;

// One timer for `Engine::register_timers`; see `register_timer`.
struct TimerRegistration {
  std::string id;
  Schedule schedule;
  std::optional<RetryPolicy> retry;
  std::optional<std::string> timezone;
  std::shared_ptr<TimerHandler> handler;
  std::optional<CatchUp> catch_up;
};

class Engine {
 public:
  struct Options {
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    // How long a run thread waits for new work before it ends.
    std::chrono::milliseconds idle_thread_timeout = std::chrono::seconds(10);
    // Told once, with `stop_reason`, when the engine stops without its
    // program asking (a failed append, a request from elsewhere); called on
    // the scheduler thread as it ends, with no engine lock held.
    std::function<void(const std::string& reason)> on_stop;
    // Automatic compaction: once the log has grown this long the engine
    // compacts on its own (0: never). Unset: 64 MiB, or four times the last
    // snapshot's size when that is larger.
    std::optional<std::uint64_t> compact_bytes;
    // Told, on a run thread, when an automatic compaction failed; the next
    // attempt comes a minute later at the earliest.
    std::function<void(const std::string& error)> on_compaction_failed;
  };

  // Takes over an opened data directory. Every timer of the rebuilt table is
  // orphaned and has no queued fire until its function is registered again.
  static std::shared_ptr<Engine> create(OpenedStorage storage, Options options);
  static std::shared_ptr<Engine> create(OpenedStorage storage) { return create(std::move(storage), Options{}); }

  // Ends the scheduler thread and waits for every run thread, including
  // runs whose function is still executing.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Declares a timer or re-attaches its function. A new or changed
  // spec is logged first (TIMER_CREATED / TIMER_UPDATED; an
  // unchanged one logs nothing and keeps its creation instant). The first
  // fire is queued unless one is queued already or a run of the timer is
  // executing or awaiting a retry. Bad cron texts and zones are accepted and
  // leave the timer without a next run.
  //
  // With `catch_up`, the first registration of a timer that the opened
  // directory already held makes up its missed work instead (see
  // catch_up.h), and an after-delay keeps its stored `registered_at`.
  [[nodiscard]] Result<void> register_timer(const std::string& id, Schedule schedule, std::optional<RetryPolicy> retry,
                                            std::optional<std::string> timezone,
                                            std::shared_ptr<TimerHandler> handler,
                                            std::optional<CatchUp> catch_up = std::nullopt);

  // Registers several timers, in order, with their events made durable
  // together. On failure none of them is registered (the engine has then
  // stopped).
  [[nodiscard]] Result<void> register_timers(std::vector<TimerRegistration> registrations);

  // An operator's decisions, each one durable event, each answered with
  // the timer's status after it ("timer not found: " for an unknown id).
  // pause: TIMER_PAUSED; the queued fire and any queued retry go, a run in
  //   flight ends and records its outcome but queues nothing; refused for a
  //   cancelled timer; a paused one changes nothing.
  // resume: TIMER_RESUMED; the next fire counts from now; refused for a
  //   cancelled timer; one that is not paused changes nothing.
  // cancel: TIMER_CANCELLED; nothing fires any more and the function is let
  //   go; only a registration with a changed spec brings the timer back.
  // Paused and cancelled timers stay so across restarts and registrations.
  [[nodiscard]] Result<TimerStatus> pause(const std::string& id);
  [[nodiscard]] Result<TimerStatus> resume(const std::string& id);
  [[nodiscard]] Result<TimerStatus> cancel(const std::string& id);
  // Runs the timer once now, out of its schedule: a new run id, the usual
  // events, retries and outcome; its regular fire stays as it is. Refused
  // for a paused or cancelled timer and for one without a function here. A
  // trigger while a run of the timer executes starts a second run, whose
  // call waits for the first one's to return.
  [[nodiscard]] Result<TimerStatus> trigger(const std::string& id);

  // The timer's log entries across the two kept generations, oldest first
  // (see timer_history), never torn by a compaction running meanwhile.
  // Only events the table has applied are shown: a `status` asked for
  // afterwards reflects at least the last of them.
  [[nodiscard]] Result<json::Value> history(const std::string& id, std::optional<std::uint64_t> limit) const;

  std::optional<TimerStatus> status(const std::string& id) const;
  std::vector<TimerStatus> list() const;
  // How many timers `list` would show, without building their statuses.
  std::size_t timer_count() const;

  // Starts the scheduler thread: "engine already started" the second time,
  // "engine has already been shut down" after a shutdown or a failed append.
  [[nodiscard]] Result<void> start_scheduler();

  // Stops new runs and waits up to `limit` for runs in flight to end. On a
  // time-out the engine keeps stopping and a later shutdown may succeed.
  // On success no compaction is moving the log files any more.
  // `reason`, for a stop that its own program did not ask for (a request
  // over the control channel), is kept as `stop_reason` unless the engine
  // was stopping already.
  [[nodiscard]] Result<void> shutdown(std::chrono::nanoseconds limit, std::optional<std::string> reason = {});

  // Why the engine stopped by itself or at another process's request: the
  // failed append's error text or the reason given to `shutdown`; nothing
  // while it runs or after a plain shutdown.
  std::optional<std::string> stop_reason() const;

  // Ends the scheduler thread after a successful shutdown.
  void stop();

  // Snapshot and log rotation (compaction.h): groups go on being written
  // while the snapshot is encoded and written. Not on a thread that writes
  // groups.
  [[nodiscard]] Result<void> compact();

  // Groups written so far (each one write and one sync), for figures.
  std::uint64_t groups_written() const;

  const std::string& data_dir() const;
  const std::string& lock_path() const;
  // In the child of a fork, which inherited the engine but none of its
  // threads: closes the child's copy of the directory lock's descriptor, so
  // that the lock ends with the parent. Nothing else is touched.
  void close_lock_after_fork();

  struct Core;

 private:
  friend class EngineTestAccess;
  Engine(std::shared_ptr<Core> core, std::chrono::milliseconds idle_thread_timeout);
  enum class Operation : std::uint8_t { kPause, kResume, kCancel };
  Result<TimerStatus> operate(const std::string& id, Operation operation);
  // Waits for a batch queued with Core::submit_awaited, writing its group
  // on this thread when nobody else is writing. Call without the engine lock.
  Result<void> wait_for(std::future<Result<void>> written);
  Result<TimerStatus> status_after(const std::string& id) const;
  void run_loop();
  bool start_runs(std::vector<DueEntry> due);

  std::shared_ptr<Core> core_;
  // Declared before the pool: run threads submit their settlements to it
  // until the pool has joined them.
  std::unique_ptr<CommitQueue> commits_;
  ThreadPool pool_;
  std::mutex scheduler_mutex_;  // guards scheduler_ (start and stop)
  std::thread scheduler_;
};

}  // namespace vesk
