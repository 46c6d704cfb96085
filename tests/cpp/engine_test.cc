/*
 * Drives a whole Engine through its public operations against a ManualClock, then reads the log
 * file back to check which events were written, in what order and with which fields.
 * EngineTestAccess reaches into the engine's core under the same locks the engine takes. It closes
 * the log, makes log or compaction steps fail, queues fires directly and copies the table.
 * FakeHandler stands in for a registered function: it counts calls, can hold them and scripts each
 * call's outcome by its number. Runs and the scheduler live on engine threads, so the tests poll
 * with eventually() or wait on the handler instead of assuming when an effect lands. Restarts are
 * staged by copying the log while a call is held and opening the copy as a second engine.
 */
#include "engine/engine.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/catch_up.h"
#include "engine/engine_core.h"
#include "storage/event_log.h"
#include "temp_dir.h"
#include "test_support.h"

namespace vesk {

// Reaches into the engine where a test needs to arrange what the public
// operations cannot.
class EngineTestAccess {
 public:
  // Between two groups, on the committer: the log is its alone.
  static void close_log(Engine& engine) {
    (void)engine.commits_->run_exclusive([&]() -> Result<void> {
      // A closed log makes the next group's append fail, the case FailedAppendStopsTheEngine
      // stages. The Result of run_exclusive is dropped because this lambda cannot fail.
      engine.core_->log.close();
      return {};
    });
  }
  static void set_fault_hook(Engine& engine, AofWriter::FaultHook hook) {
    (void)engine.commits_->run_exclusive([&]() -> Result<void> {
      // Installed between groups, so no write or sync is half done when the hook changes. A step
      // for which the hook returns an error fails with that error.
      engine.core_->log.set_fault_hook(std::move(hook));
      return {};
    });
  }
  static std::uint64_t syncs(Engine& engine) {
    std::uint64_t count = 0;
    (void)engine.commits_->run_exclusive([&]() -> Result<void> {
      // The sync count is read on the committer as well, so it covers only groups that have
      // finished.
      count = engine.core_->log.syncs();
      return {};
    });
    return count;
  }
  static void stop_compactions_after(Engine& engine, std::function<bool(int)> hook) {
    // The hook is asked with each compaction step's number. Answering true ends the compaction
    // after that step, and compact() then reports a failure in the tests below.
    std::lock_guard lock(engine.core_->compaction_mutex);
    engine.core_->compaction_stops_after = std::move(hook);
  }
  static void fail_log_switch(Engine& engine, std::function<Result<void>(Engine::Core::LogSwitchStep)> hook) {
    std::lock_guard lock(engine.core_->compaction_mutex);
    // An error returned for a LogSwitchStep makes that step of putting the new log in place fail.
    // The tests pass an empty function to let switches succeed again.
    engine.core_->log_switch_fault = std::move(hook);
  }
  static bool compaction_queued(Engine& engine) {
    std::lock_guard lock(engine.core_->auto_compaction_mutex);
    return engine.core_->auto_compaction.queued;
  }
  static void queue(Engine& engine, DueEntry entry) {
    std::lock_guard lock(engine.core_->mutex);
    // Puts a fire straight into the core's queue under its mutex. This stages fires for a timer
    // with no handler, or with no timer at all, which no public operation would queue.
    engine.core_->queue(std::move(entry));
  }
  static std::size_t queued(Engine& engine) {
    std::lock_guard lock(engine.core_->mutex);
    return engine.core_->heap.size();
  }
  static void wake(Engine& engine) { engine.core_->wake.notify(); }
  static EngineState table(Engine& engine) {
    std::lock_guard lock(engine.core_->mutex);
    // Returns a copy taken under the mutex, so the caller can compare or rebuild it while the
    // engine goes on.
    return engine.core_->table;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::write_file;

class ManualClock final : public Clock {
 public:
  // Time moves only through advance. The mutex is needed because engine threads read the clock
  // while handler scripts move it.
  explicit ManualClock(Instant start) : seconds_(start.seconds), nanos_(start.nanos) {}
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return Instant{seconds_, nanos_};
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    // Only the sub-second part of `by` is added to the nanoseconds, and a sum of a second or more
    // carries one into the seconds. For example, from .9996 s, adding 400 us gives 1'000'000'000
    // ns, so the seconds grow by one and the nanoseconds wrap to 0.
    const std::int64_t nanos = static_cast<std::int64_t>(nanos_) + by.count() % 1'000'000'000;
    seconds_ += by.count() / 1'000'000'000 + (nanos >= 1'000'000'000 ? 1 : 0);
    nanos_ = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t seconds_;
  std::uint32_t nanos_;
};

// A registered function whose behaviour each test scripts.
class FakeHandler final : public TimerHandler {
 public:
  using Script = std::function<std::expected<void, std::string>(int call)>;
  // An empty script makes every call succeed.
  explicit FakeHandler(Script script = {}) : script_(std::move(script)) {}

  std::string name() const override { return "job"; }

  // The call number, starting at 1, and the ids are taken before any hold, so wait_for_calls
  // already sees a call that is still held. The script decides the call's outcome only after
  // release.
  std::expected<void, std::string> call(const std::string& timer_id, const std::string& run_id) override {
    int number;
    {
      std::lock_guard lock(mutex_);
      number = ++calls_;
      seen_.emplace_back(timer_id, run_id);
    }
    cv_.notify_all();
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !blocked_; });
    }
    return script_ ? script_(number) : std::expected<void, std::string>{};
  }

  void failed(const Failure& failure) override {
    std::lock_guard lock(mutex_);
    // A line ends in retry when the engine passed a retry instant and in dead when it passed none,
    // which FinalFailureIsDead checks.
    failures_.push_back(failure.run_id + " " + std::to_string(failure.attempt) + "/" +
                        std::to_string(failure.max_attempts) + " " + failure.error + " " +
                        (failure.retry_at ? "retry" : "dead"));
  }
  // What `failed` was told: "<run id> <attempt>/<max> <error> retry|dead".
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_for_calls(int count) {
    std::unique_lock lock(mutex_);
    // Gives up after five seconds and returns false, so a call that never comes fails the test
    // instead of hanging it.
    return cv_.wait_for(lock, 5s, [&] { return calls_ >= count; });
  }
  void block() {
    std::lock_guard lock(mutex_);
    // Calls that reach the wait after this point hold until release. Calls already past the wait
    // go on.
    blocked_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      blocked_ = false;
    }
    // Notified after the lock is dropped; every held call then rechecks blocked_ and goes on.
    cv_.notify_all();
  }

 private:
  Script script_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool blocked_ = false;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::vector<std::string> failures_;
};

// The text becomes the run's failure error: it is the RunFailed error and the middle of the
// handler's failure line.
std::expected<void, std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls every millisecond for up to five seconds, then checks once more after the deadline so a
  // condition met during the last sleep still counts.
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

class EngineTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Every instant the tests expect is this start plus a whole or fractional number of seconds.
    // The clock stays still unless a test moves it.
    clock_ = std::make_shared<ManualClock>(at("2026-03-02T10:00:00Z"));
    open();
  }
  void TearDown() override {
    // The result is dropped because many tests have already shut the engine down or seen it stop
    // after a failure.
    if (engine_) {
      (void)engine_->shutdown(5s);
      engine_.reset();
    }
    TempDirTest::TearDown();
  }

  void open(const std::string& dir = "data") { open_at(path(dir)); }

  // Opens the directory at `location` as given, relative or not.
  void open_at(const std::string& location) {
    // A failed open_engine ends the test here. compact_bytes_ is read only now, so a test that
    // changes it must reopen afterwards.
    auto storage = open_engine(location);
    ASSERT_TRUE(storage) << storage.error().message();
    Engine::Options options;
    options.clock = clock_;
    // Both callbacks may be called from engine threads, so they append under stops_mutex_, and the
    // tests read the lists under the same lock.
    options.on_stop = [this](const std::string& reason) {
      std::lock_guard lock(stops_mutex_);
      stops_.push_back(reason);
    };
    options.compact_bytes = compact_bytes_;
    options.on_compaction_failed = [this](const std::string& error) {
      std::lock_guard lock(stops_mutex_);
      compaction_failures_.push_back(error);
    };
    engine_ = Engine::create(std::move(*storage), std::move(options));
  }

  // The files of `dir`, recovered on their own, give the live table (the
  // snapshot holds the queued fire of its time, which is left out).
  void expect_recovers_live_table(const std::string& dir) {
    // at() throws for a live timer that the recovered table lacks, so a missing timer fails the
    // test just as a differing field does.
    auto replayed = recover(path(dir));
    ASSERT_TRUE(replayed) << replayed.error().message();
    EngineState live = EngineTestAccess::table(*engine_);
    for (auto& [id, record] : live.timers) record.next_run = replayed->table.timers.at(id).next_run;
    EXPECT_TRUE(replayed->table.same_durable_content(live));
  }

  std::vector<std::string> stops() {
    std::lock_guard lock(stops_mutex_);
    return stops_;
  }

  void reopen() {
    // The old engine must shut down cleanly and be destroyed before the same directory is opened
    // again.
    ASSERT_TRUE(engine_->shutdown(5s));
    engine_.reset();
    open();
  }

  // Moves the clock and lets the scheduler see it.
  void advance(std::chrono::seconds by) {
    // ManualClock signals nobody when it moves, so the scheduler is woken explicitly to read the
    // new time.
    clock_->advance(by);
    EngineTestAccess::wake(*engine_);
  }

  std::vector<LogEntry> log() {
    // A log that cannot be read is reported and counts as empty, so the callers' comparisons fail
    // instead of crashing.
    auto entries = read_aof(path("data/vesk.aof"));
    EXPECT_TRUE(entries) << entries.error().message();
    return entries.value_or(std::vector<LogEntry>{});
  }

  // The tags of the logged events, in order.
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    for (const LogEntry& entry : log()) out.emplace_back(event_tag(entry.event));
    return out;
  }

  // Waits until the log holds `count` events.
  bool logged(std::size_t count) {
    // Rereads the whole file on each poll, for up to five seconds.
    return eventually([&] { return log().size() >= count; });
  }

  // Registers `id` (every 60 s), starts the scheduler and lets its first run
  // begin; the run's call blocks until the handler is released.
  void start_blocked_run(const std::string& id, const std::shared_ptr<FakeHandler>& handler) {
    // The hold is set first so that the very first call holds. The run is due 60 s after
    // registration, which is where advance puts the clock.
    handler->block();
    ASSERT_TRUE(engine_->register_timer(id, EverySchedule{60}, std::nullopt, std::nullopt, handler));
    ASSERT_TRUE(engine_->start_scheduler());
    advance(60s);
    ASSERT_TRUE(handler->wait_for_calls(1));
  }

  TimerStatus status(const std::string& id) {
    // An unknown id is a test failure and yields a default status, so the caller's own checks can
    // still run.
    auto s = engine_->status(id);
    EXPECT_TRUE(s) << id;
    return s.value_or(TimerStatus{});
  }

  std::shared_ptr<ManualClock> clock_;
  std::mutex stops_mutex_;
  std::vector<std::string> stops_;  // reasons told by on_stop
  std::vector<std::string> compaction_failures_;  // errors told by on_compaction_failed
  std::optional<std::uint64_t> compact_bytes_ = 0;  // no automatic compaction unless a test asks
  std::shared_ptr<Engine> engine_;
};

using Tags = std::vector<std::string>;

TEST_F(EngineTest, SuccessfulRunIsRecordedAndRescheduled) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("every", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  // An every-60 timer's first fire is its registration time plus 60 s, set before the scheduler
  // has started.
  EXPECT_EQ(status("every").next_run_at, at("2026-03-02T10:01:00Z"));
  EXPECT_EQ(status("every").state, TimerState::kScheduled);
  ASSERT_TRUE(engine_->start_scheduler());
  EXPECT_EQ(handler->calls(), 0);

  advance(60s);
  // Four events: the registration, then the one run's RUN_DUE, RUN_STARTED and outcome.
  ASSERT_TRUE(logged(4));
  EXPECT_EQ(tags(), (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"}));
  const auto entries = log();
  const auto& due = std::get<RunDue>(entries[1].event);
  EXPECT_EQ(due.scheduled_at, at("2026-03-02T10:01:00Z"));
  EXPECT_EQ(due.run_id.substr(0, 4), "run_");
  EXPECT_EQ(std::get<RunStarted>(entries[2].event).attempt, 1u);
  // Rescheduled one period after the run. The run took no clock time, which is also why its
  // duration is 0 ms.
  ASSERT_TRUE(eventually([&] { return status("every").next_run_at == at("2026-03-02T10:02:00Z"); }));
  const TimerStatus s = status("every");
  EXPECT_EQ(s.state, TimerState::kScheduled);
  EXPECT_EQ(s.fn_name, "job");
  EXPECT_EQ(s.last_status, "OK");
  EXPECT_EQ(s.last_duration_ms, 0u);
  EXPECT_EQ(s.last_run_at, at("2026-03-02T10:01:00Z"));
  EXPECT_EQ(handler->calls(), 1);
}

TEST_F(EngineTest, RunDurationIsRoundedTowardZero) {
  // Started at .9996 s, finished at the next whole second: 0.4 ms is 0 ms.
  auto handler = std::make_shared<FakeHandler>([&](int) {
    clock_->advance(400us);
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(engine_->register_timer("every", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  // Moves the clock 999.6 ms without waking the scheduler, so the run starts .9996 s after its due
  // instant and the handler's 400 us lands it on a whole second.
  clock_->advance(999'600us);
  advance(60s);
  ASSERT_TRUE(logged(4));
  const auto entries = log();
  EXPECT_EQ(std::get<RunStarted>(entries[2].event).started_at, at("2026-03-02T10:01:00.9996Z"));
  EXPECT_EQ(std::get<RunSucceeded>(entries[3].event).finished_at, at("2026-03-02T10:01:01Z"));
  EXPECT_EQ(std::get<RunSucceeded>(entries[3].event).duration_ms, 0u);
}

TEST_F(EngineTest, FailuresAreRetriedWithTheSameRunIdUntilSuccess) {
  // Calls 1 and 2 fail and call 3 succeeds. With three attempts and no backoff, the three attempts
  // follow one another at once.
  auto handler = std::make_shared<FakeHandler>([](int call) { return call < 3 ? fail("ValueError: boom") : std::expected<void, std::string>{}; });
  ASSERT_TRUE(engine_->register_timer("flaky", EverySchedule{60}, RetryPolicy{3, FixedBackoff{0}}, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  // Twelve events: the registration, two failed rounds of four (due, started, failed, retrying)
  // and a last round of three.
  ASSERT_TRUE(logged(12));
  EXPECT_EQ(tags(), (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING", "RUN_DUE",
                          "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING", "RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"}));
  const auto entries = log();
  const std::string run_id = std::get<RunDue>(entries[1].event).run_id;
  EXPECT_EQ(std::get<RunFailed>(entries[3].event).attempt, 1u);
  EXPECT_EQ(std::get<RunFailed>(entries[3].event).error, "ValueError: boom");
  EXPECT_EQ(std::get<RunRetrying>(entries[4].event).attempt, 2u);
  EXPECT_EQ(std::get<RunStarted>(entries[6].event).attempt, 2u);
  EXPECT_EQ(std::get<RunFailed>(entries[7].event).attempt, 2u);
  EXPECT_EQ(std::get<RunStarted>(entries[10].event).attempt, 3u);
  // Every attempt keeps the run id of the first RUN_DUE.
  EXPECT_EQ(std::get<RunSucceeded>(entries[11].event).run_id, run_id);
  EXPECT_EQ(handler->failures(), (std::vector<std::string>{run_id + " 1/3 ValueError: boom retry",
                                                           run_id + " 2/3 ValueError: boom retry"}));
  ASSERT_TRUE(eventually([&] { return status("flaky").next_run_at.has_value(); }));
  // The two RUN_RETRYING events are counted, and the success makes the timer Scheduled again.
  EXPECT_EQ(status("flaky").retries_last_7d, 2u);
  EXPECT_EQ(status("flaky").state, TimerState::kScheduled);
}

TEST_F(EngineTest, FinalFailureIsDead) {
  struct Case {
    const char* id;
    std::function<Schedule(Instant now)> schedule;
    std::uint32_t max_attempts;
    Tags events;
    bool rescheduled;
  };
  const Tags once = {"RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_DEAD"};
  const Tags twice = {"RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING",
                      "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_DEAD"};
  // A max of 0 logs the same as a max of 1: one attempt, then the run goes dead. An every-timer
  // still gets a next fire, but the one-shot At and After schedules do not. At with two attempts
  // first retries once.
  const Case cases[] = {
      {"no-attempts", [](Instant) { return EverySchedule{60}; }, 0, once, true},
      {"one-attempt", [](Instant) { return EverySchedule{60}; }, 1, once, true},
      {"one-shot-at", [](Instant now) { return AtSchedule{*add_seconds(now, 60)}; }, 2, twice, false},
      {"one-shot-after", [](Instant now) { return AfterSchedule{60, now}; }, 1, once, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case runs in its own directory: the previous engine is shut down, and open replaces
    // engine_.
    ASSERT_TRUE(engine_->shutdown(5s));
    open(c.id);
    ASSERT_TRUE(engine_->start_scheduler());
    auto handler = std::make_shared<FakeHandler>([](int) { return fail("RuntimeError: no"); });
    ASSERT_TRUE(engine_->register_timer(c.id, c.schedule(clock_->now()), RetryPolicy{c.max_attempts, FixedBackoff{0}}, std::nullopt,
                                        handler));
    clock_->advance(60s);
    EngineTestAccess::wake(*engine_);
    // The run's outcome is applied on an engine thread, so the code polls for the dead state.
    ASSERT_TRUE(eventually([&] { return status(c.id).state == TimerState::kDead; }));
    Tags expected = {"TIMER_CREATED"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    auto entries = read_aof(path(c.id) + "/vesk.aof");
    ASSERT_TRUE(entries);
    Tags logged_tags;
    for (const LogEntry& entry : *entries) logged_tags.emplace_back(event_tag(entry.event));
    EXPECT_EQ(logged_tags, expected);
    EXPECT_EQ(status(c.id).last_status, "DEAD");
    // A dead outcome records no duration.
    EXPECT_EQ(status(c.id).last_duration_ms, std::nullopt);
    EXPECT_EQ(status(c.id).next_run_at.has_value(), c.rescheduled);
    const std::vector<std::string> told = handler->failures();
    ASSERT_FALSE(told.empty());
    // The last failure line must name the case's max attempts, "/0" included, and end in dead.
    EXPECT_TRUE(told.back().ends_with("/" + std::to_string(c.max_attempts) + " RuntimeError: no dead")) << told.back();
  }
}

TEST_F(EngineTest, RetryBeyondTheRepresentableRangeIsNoAttempt) {
  auto handler = std::make_shared<FakeHandler>([](int) { return fail("x"); });
  // A fixed backoff of UINT64_MAX seconds does not fit when added to the failure instant. The
  // first failure is therefore final, although five attempts are allowed.
  ASSERT_TRUE(engine_->register_timer("far", EverySchedule{60}, RetryPolicy{5, FixedBackoff{UINT64_MAX}}, std::nullopt,
                                      handler));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  ASSERT_TRUE(eventually([&] { return status("far").state == TimerState::kDead; }));
  EXPECT_EQ(tags(), (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_DEAD"}));
}

TEST_F(EngineTest, DeadRepeatingTimerKeepsFiring) {
  auto handler = std::make_shared<FakeHandler>([](int call) { return call == 1 ? fail("x") : std::expected<void, std::string>{}; });
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, RetryPolicy{1, FixedBackoff{0}}, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  // Dead, yet still holding a next fire one period on: one dead run does not end a repeating
  // timer.
  ASSERT_TRUE(eventually([&] { return status("t").state == TimerState::kDead && status("t").next_run_at; }));
  advance(60s);
  ASSERT_TRUE(handler->wait_for_calls(2));
  ASSERT_TRUE(eventually([&] { return status("t").last_status == "OK"; }));
  // A later success takes the timer out of Dead.
  EXPECT_EQ(status("t").state, TimerState::kScheduled);
}

TEST_F(EngineTest, RunsWithoutHandlerOrSpecRecordOnlyTheirStart) {
  // A timer known from an earlier process: orphaned, no function here.
  ASSERT_TRUE(engine_->register_timer("old", EverySchedule{60}, std::nullopt, std::nullopt, std::make_shared<FakeHandler>()));
  reopen();
  // After the reopen nothing registers the timer again, so this process has no handler for it.
  EXPECT_EQ(status("old").state, TimerState::kOrphaned);
  ASSERT_TRUE(engine_->start_scheduler());
  // Queued by hand: old has a record but no handler, and ghost has neither. Each logs only RUN_DUE
  // and RUN_STARTED, so there are 1 + 2 + 2 = 5 events.
  EngineTestAccess::queue(*engine_, DueEntry{"old", std::nullopt, clock_->now(), 1});
  EngineTestAccess::queue(*engine_, DueEntry{"ghost", std::nullopt, clock_->now(), 1});
  ASSERT_TRUE(logged(5));
  ASSERT_TRUE(engine_->shutdown(5s));
  // Still five after the shutdown: neither run logged an outcome.
  EXPECT_EQ(tags().size(), 5u);
  EXPECT_EQ(status("old").state, TimerState::kOrphaned);
  EXPECT_EQ(status("old").fn_name, std::nullopt);
  EXPECT_EQ(status("old").next_run_at, std::nullopt);
  // The ghost's runs left a record but no timer: neither listed nor counted.
  EXPECT_EQ(engine_->list().size(), 1u);
  EXPECT_EQ(engine_->timer_count(), 1u);
}

TEST_F(EngineTest, RegistrationLogsOnlyChanges) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("c", CronSchedule{"*/5 * * * *"}, std::nullopt, std::nullopt, handler));
  // The same definition one second later logs nothing. Adding a zone changes the spec: it logs
  // TIMER_UPDATED, keeps the first created_at and swaps the queued fire.
  clock_->advance(1s);
  ASSERT_TRUE(engine_->register_timer("c", CronSchedule{"*/5 * * * *"}, std::nullopt, std::nullopt, handler));
  EXPECT_EQ(tags(), (Tags{"TIMER_CREATED"}));
  ASSERT_TRUE(engine_->register_timer("c", CronSchedule{"*/5 * * * *"}, std::nullopt, "Europe/Paris", handler));
  ASSERT_EQ(tags(), (Tags{"TIMER_CREATED", "TIMER_UPDATED"}));
  const auto entries = log();
  EXPECT_EQ(std::get<TimerUpdated>(entries[1].event).spec.created_at, at("2026-03-02T10:00:00Z"));
  EXPECT_EQ(std::get<TimerUpdated>(entries[1].event).spec.timezone, "Europe/Paris");
  EXPECT_EQ(EngineTestAccess::queued(*engine_), 1u);  // the old fire was replaced, not doubled
  // Bad cron texts and zones are stored but never fire.
  ASSERT_TRUE(engine_->register_timer("bad", CronSchedule{"@daily"}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->register_timer("zone", EverySchedule{5}, std::nullopt, "utc", handler));
  // The two unusable definitions get no next fire, yet both are listed and counted with c, so
  // there are three timers.
  EXPECT_EQ(status("bad").next_run_at, std::nullopt);
  EXPECT_EQ(status("zone").next_run_at, std::nullopt);
  EXPECT_EQ(status("bad").state, TimerState::kScheduled);
  const TimerStatus fresh = status("bad");
  EXPECT_EQ(fresh.last_run_at, std::nullopt);
  EXPECT_EQ(fresh.last_status, std::nullopt);
  EXPECT_EQ(fresh.retries_last_7d, 0u);
  EXPECT_EQ(engine_->list().size(), 3u);
  EXPECT_EQ(engine_->timer_count(), 3u);
  EXPECT_FALSE(engine_->status("nope"));
}

TEST_F(EngineTest, RegisteringABusyTimerAgainQueuesNoSecondFire) {
  auto handler = std::make_shared<FakeHandler>();
  // The first run is held in its call, so the timer is busy and its next fire is not queued yet.
  ASSERT_NO_FATAL_FAILURE(start_blocked_run("t", handler));
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  EXPECT_EQ(EngineTestAccess::queued(*engine_), 0u);
  handler->release();
  // The run's end queues the one next fire; the registration during the run queued none.
  ASSERT_TRUE(eventually([&] { return EngineTestAccess::queued(*engine_) == 1; }));
  advance(60s);
  ASSERT_TRUE(handler->wait_for_calls(2));
  ASSERT_TRUE(eventually([&] { return EngineTestAccess::queued(*engine_) == 1; }));
  // Gives a stray second fire time to start before the call count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handler->calls(), 2);
}

TEST_F(EngineTest, CronFiresOncePerMinuteAtSecondZero) {
  auto handler = std::make_shared<FakeHandler>();
  // Registered 30 s past the minute, so the first cron fire is the next whole minute, 30 s away
  // rather than 60 s.
  clock_->advance(30s);
  ASSERT_TRUE(engine_->register_timer("cron", CronSchedule{"* * * * *"}, std::nullopt, std::nullopt, handler));
  EXPECT_EQ(status("cron").next_run_at, at("2026-03-02T10:01:00Z"));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(30s);
  ASSERT_TRUE(eventually([&] { return status("cron").next_run_at == at("2026-03-02T10:02:00Z"); }));
  advance(60s);
  ASSERT_TRUE(eventually([&] { return status("cron").next_run_at == at("2026-03-02T10:03:00Z"); }));
  // Two fires in two minutes, with none at the half minutes between them.
  EXPECT_EQ(handler->calls(), 2);
  EXPECT_EQ(tags(), (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED", "RUN_DUE", "RUN_STARTED",
                          "RUN_SUCCEEDED"}));
}

TEST_F(EngineTest, EveryCountsFromTheEndOfTheRun) {
  auto clock = clock_;
  auto handler = std::make_shared<FakeHandler>([clock](int) {
    // Each call moves the shared clock 3 s, as a run of that length would.
    clock->advance(3s);
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(engine_->register_timer("slow", EverySchedule{10}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(10s);
  // Due at +10 s and ended at +13 s, so the next fire is 10 s after the end, at +23 s, and the
  // recorded duration is 3000 ms.
  ASSERT_TRUE(eventually([&] { return status("slow").next_run_at == at("2026-03-02T10:00:23Z"); }));
  EXPECT_EQ(status("slow").last_duration_ms, 3000u);
}

TEST_F(EngineTest, TimersDueTogetherBothRun) {
  auto a = std::make_shared<FakeHandler>();
  auto b = std::make_shared<FakeHandler>();
  a->block();
  ASSERT_TRUE(engine_->register_timer("a", EverySchedule{60}, std::nullopt, std::nullopt, a));
  ASSERT_TRUE(engine_->register_timer("b", EverySchedule{60}, std::nullopt, std::nullopt, b));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  // One blocked call does not hold the other back.
  ASSERT_TRUE(a->wait_for_calls(1));
  ASSERT_TRUE(b->wait_for_calls(1));
  // Released so that TearDown's shutdown does not wait on a held call.
  a->release();
}

TEST_F(EngineTest, ShutdownLifecycle) {
  // Before start: immediate, and the engine refuses everything afterwards.
  ASSERT_TRUE(engine_->shutdown(0s));
  ASSERT_TRUE(engine_->shutdown(0s));
  const auto registered = engine_->register_timer("t", EverySchedule{1}, std::nullopt, std::nullopt, std::make_shared<FakeHandler>());
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message(), "engine has already been shut down");
  const auto started = engine_->start_scheduler();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "engine has already been shut down");
  // Nothing was logged: the refused registration wrote no event.
  EXPECT_EQ(tags(), Tags{});

  // Destroyed without another shutdown, then the same directory is opened as a fresh engine.
  engine_.reset();
  open();
  ASSERT_TRUE(engine_->start_scheduler());
  // start_scheduler may succeed only once per engine.
  const auto again = engine_->start_scheduler();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "engine already started");
  // Nothing in flight: no wait for the scheduler's sleep.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine_->shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST_F(EngineTest, ShutdownTimesOutWhileACallRunsAndSucceedsLater) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_NO_FATAL_FAILURE(start_blocked_run("t", handler));
  // A zero timeout with a call still held fails at once, with the timeout given in milliseconds in
  // the message. The engine refuses registrations from then on.
  const auto timed_out = engine_->shutdown(0s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "shutdown timed out after 0ms");
  const auto registered = engine_->register_timer("u", EverySchedule{1}, std::nullopt, std::nullopt, handler);
  EXPECT_FALSE(registered);
  EXPECT_EQ(engine_->shutdown(std::chrono::milliseconds(1500)).error().message(), "shutdown timed out after 1500ms");
  handler->release();
  // Once the call ends, a new shutdown succeeds, and the run's outcome is still logged.
  ASSERT_TRUE(engine_->shutdown(5s));
  EXPECT_EQ(tags().back(), "RUN_SUCCEEDED");
  // No new run starts once stopping, and the rescheduled fire was not queued.
  EXPECT_EQ(status("t").next_run_at, std::nullopt);
}

TEST_F(EngineTest, FailedAppendStopsTheEngine) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  // The log is closed before the first run is due, so the append of that run's group is the one
  // that fails.
  EngineTestAccess::close_log(*engine_);
  ::testing::internal::CaptureStderr();
  advance(60s);
  // The stop happens on the scheduler thread, so its effects are polled for: the fire that could
  // not be logged leaves no next run.
  ASSERT_TRUE(eventually([&] { return status("t").next_run_at == std::nullopt; }));
  ASSERT_TRUE(eventually([&] { return !engine_->register_timer("u", EverySchedule{1}, std::nullopt, std::nullopt, handler); }));
  // A second minute passes with the engine stopped. No new append is tried, so stderr holds
  // exactly one line and the handler is never called.
  advance(60s);
  std::this_thread::sleep_for(50ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[vesk] ERROR: stopping engine after durable log append failed: log I/O error: log is closed\n");
  EXPECT_EQ(handler->calls(), 0);
  const auto registered = engine_->register_timer("u", EverySchedule{1}, std::nullopt, std::nullopt, handler);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message(), "engine has already been shut down");
  EXPECT_EQ(engine_->start_scheduler().error().message(), "engine has already been shut down");
  EXPECT_EQ(engine_->stop_reason(), "log I/O error: log is closed");
  // A shutdown after the stop succeeds even with zero time, and its reason does not replace the
  // stored one.
  EXPECT_TRUE(engine_->shutdown(0s, "later reasons do not replace the first"));
  EXPECT_EQ(engine_->stop_reason(), "log I/O error: log is closed");
  engine_->stop();  // the scheduler thread has told the reason as it ended
  EXPECT_EQ(stops(), std::vector<std::string>{"log I/O error: log is closed"});
}

TEST_F(EngineTest, AStopReasonIsKeptOnlyForAStopFromElsewhere) {
  ASSERT_TRUE(engine_->start_scheduler());
  EXPECT_EQ(engine_->stop_reason(), std::nullopt);
  ASSERT_TRUE(engine_->shutdown(5s));
  EXPECT_TRUE(engine_->shutdown(5s, "too late"));  // a plain shutdown came first
  EXPECT_EQ(engine_->stop_reason(), std::nullopt);
  reopen();
  ASSERT_TRUE(engine_->start_scheduler());
  // Here the shutdown with a reason is the first stop, so the reason is kept and on_stop reports
  // it.
  ASSERT_TRUE(engine_->shutdown(5s, "shutdown requested over the control channel"));
  EXPECT_EQ(engine_->stop_reason(), "shutdown requested over the control channel");
  engine_->stop();
  EXPECT_EQ(stops(), std::vector<std::string>{"shutdown requested over the control channel"});  // only this one
}

TEST_F(EngineTest, ReplayGivesTheTableOfLiveOperation) {
  auto good = std::make_shared<FakeHandler>();
  auto bad = std::make_shared<FakeHandler>([](int) { return fail("E: x"); });
  ASSERT_TRUE(engine_->register_timer("good", EverySchedule{60}, std::nullopt, std::nullopt, good));
  ASSERT_TRUE(engine_->register_timer("bad", EverySchedule{60}, RetryPolicy{2, FixedBackoff{0}}, std::nullopt, bad));
  ASSERT_TRUE(engine_->register_timer("later", EverySchedule{600}, std::nullopt, std::nullopt, good));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  // good has run once and bad has used both of its attempts.
  ASSERT_TRUE(eventually([&] { return status("bad").state == TimerState::kDead && status("good").last_status; }));
  ASSERT_TRUE(engine_->shutdown(5s));
  // Registration's state changes and queued fires are not events; opening a
  // table sets both aside, so compare the tables as the next engine sees them.
  EngineState live = EngineTestAccess::table(*engine_);
  open_rebuilt(live);
  auto replayed = recover(path("data"));
  ASSERT_TRUE(replayed);
  open_rebuilt(replayed->table);
  EXPECT_TRUE(replayed->table.same_durable_content(live));
  EXPECT_EQ(replayed->table.timers.at("bad").last_run->status, "DEAD");
  // bad failed once, was retried once and then went dead, so one retry is counted.
  EXPECT_EQ(replayed->table.timers.at("bad").retries_7d, 1u);
}

TEST_F(EngineTest, CompactionWhileRunningKeepsEveryEvent) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  ASSERT_TRUE(eventually([&] { return status("t").last_status == "OK"; }));
  // After a compaction the current log starts empty; the earlier events are in the snapshot and
  // the kept log.
  ASSERT_TRUE(engine_->compact());
  EXPECT_EQ(tags(), Tags{});
  advance(60s);
  // The next run's RUN_DUE, RUN_STARTED and RUN_SUCCEEDED are the first three events of the new
  // log.
  ASSERT_TRUE(logged(3));
  ASSERT_TRUE(engine_->shutdown(5s));
  expect_recovers_live_table("data");
}

TEST_F(EngineTest, ARelativeDirectoryStaysTheOneOpenedWhenTheWorkingDirectoryChanges) {
  ASSERT_TRUE(engine_->shutdown(5s));
  engine_.reset();
  // A second directory that the same relative name reaches once the working directory has moved.
  // It must stay empty.
  std::filesystem::create_directories(path("elsewhere/relative"));  // same name, other place
  {
    testing::ScopedWorkingDirectory into(dir_);
    ASSERT_NO_FATAL_FAILURE(open_at("relative"));
  }
  testing::ScopedWorkingDirectory moved(path("elsewhere"));
  // The engine is expected to report the absolute, canonical path of the directory it opened, even
  // after the move.
  const std::string data = std::filesystem::canonical(dir_) / "relative";
  EXPECT_EQ(engine_->data_dir(), data);
  EXPECT_EQ(engine_->lock_path(), data + "/vesk.lock");
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  const auto compacted = engine_->compact();
  ASSERT_TRUE(compacted) << compacted.error().message();
  EXPECT_TRUE(std::filesystem::exists(data + "/vesk.snapshot"));
  // The compaction writes the snapshot and keeps the previous log as vesk.aof.old, all inside the
  // directory that was opened.
  EXPECT_TRUE(std::filesystem::exists(data + "/vesk.aof.old"));
  EXPECT_TRUE(std::filesystem::is_empty(path("elsewhere/relative")));
}

TEST_F(EngineTest, HistoryReachesIntoTheKeptGenerationAndIsNeverTornByACompaction) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  ASSERT_TRUE(eventually([&] { return status("t").last_status == "OK"; }));
  const auto full = engine_->history("t", std::nullopt);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->as<json::Array>().size(), 4u);  // created, due, started, succeeded
  // Readers racing one compaction see all of it, before or after the move.
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    // Each reader compares every history it gets with the full one; an error or any difference
    // counts as torn.
    readers.emplace_back([&] {
      while (!done) {
        const auto seen = engine_->history("t", std::nullopt);
        if (!seen || *seen != *full) ++torn;
      }
    });
  }
  // The sleeps let the readers run both before and after the compaction.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(engine_->compact());
  std::this_thread::sleep_for(5ms);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The history survives the compaction because it reaches into the kept log.
  EXPECT_EQ(engine_->history("t", std::nullopt), full);
  const auto last = engine_->history("t", 1);
  ASSERT_TRUE(last);
  // A limit of 1 keeps only the newest event.
  ASSERT_EQ(last->as<json::Array>().size(), 1u);
  EXPECT_EQ(last->as<json::Array>()[0], full->as<json::Array>().back());
  ASSERT_TRUE(engine_->compact());  // the first generation goes
  // The log begun by the first compaction holds no event of t. Once the second compaction drops
  // the first kept log, nothing is left to show.
  EXPECT_EQ(engine_->history("t", std::nullopt)->as<json::Array>().size(), 0u);
}

// Holds every append at its sync while closed: its lines are in the file,
// neither durable nor applied yet.
class SyncGate {
 public:
  AofWriter::FaultHook hook() {
    return [this](AofWriter::Step step) -> Result<void> {
      // Only syncs are held; the write before a sync has already put its lines in the file.
      if (step != AofWriter::Step::kSync) return {};
      std::unique_lock lock(mutex_);
      // held_ counts the appends waiting here, and the notify lets wait_until_holding see the new
      // count.
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --held_;
      return {};
    };
  }
  void close() {
    std::lock_guard lock(mutex_);
    // Syncs that arrive from now on wait until open() lets them all go.
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait_until_holding() {
    std::unique_lock lock(mutex_);
    // True once some append waits at its sync; false after five seconds.
    return changed_.wait_for(lock, 5s, [&] { return held_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int held_ = 0;
};

TEST_F(EngineTest, HistoryShowsOnlyWhatTheTableHasApplied) {
  auto handler = std::make_shared<FakeHandler>();
  SyncGate gate;
  // A failed assertion must not leave the engine waiting on either.
  struct Unblock {
    SyncGate& gate;
    FakeHandler& handler;
    // Runs on every way out of the test, failed assertions included, so no engine thread is still
    // held when TearDown shuts the engine down.
    ~Unblock() {
      gate.open();
      handler.release();
    }
  } unblock{gate, *handler};
  const auto start = [&] {
    // An ASSERT inside a lambda only leaves the lambda, so a failed start is recorded and the test
    // carries on.
    ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
    ASSERT_TRUE(engine_->start_scheduler());
  };
  const auto history = [&] {
    std::vector<std::string> types;
    const auto entries = engine_->history("t", std::nullopt);
    EXPECT_TRUE(entries) << entries.error().message();
    if (!entries) return types;
    for (const json::Value& entry : entries->as<json::Array>()) {
      // Each entry is an object whose event member holds a type string.
      types.push_back(entry.find("event")->find("type")->as<std::string>());
    }
    return types;
  };
  const auto plus = [](std::vector<std::string> types, std::initializer_list<std::string> more) {
    types.insert(types.end(), more);
    return types;
  };
  start();
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  // Each case first moves the engine onto a different log: the one it opened, one begun by a
  // compaction, and one opened by a reopened engine. The history shown must not change with the
  // move.
  const Case cases[] = {
      {"in the log the engine opened", [] {}},
      {"in a log begun by a compaction", [&] { ASSERT_TRUE(engine_->compact()); }},
      {"in a log reopened by the next engine", [&] {
         reopen();
         start();
       }},
  };
  std::vector<std::string> shown = history();
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    ASSERT_EQ(history(), shown);
    EngineTestAccess::set_fault_hook(*engine_, gate.hook());  // on the log opened last
    const TimerStatus before = status("t");
    // The handler holds the call and the gate holds the sync, so the run can be observed at two
    // points: its start events written but not synced, then its outcome written but not synced.
    handler->block();
    gate.close();
    advance(60s);
    ASSERT_TRUE(gate.wait_until_holding());
    EXPECT_EQ(history(), shown);  // RUN_DUE and RUN_STARTED are written, not applied
    EXPECT_EQ(status("t").state, TimerState::kScheduled);
    gate.open();
    // The call happens only after the sync of RUN_DUE and RUN_STARTED returns, and by then both
    // are shown.
    ASSERT_TRUE(handler->wait_for_calls(++runs));
    shown = plus(shown, {"RUN_DUE", "RUN_STARTED"});
    EXPECT_EQ(history(), shown);
    gate.close();
    handler->release();
    ASSERT_TRUE(gate.wait_until_holding());
    EXPECT_EQ(history(), shown);  // the outcome is written, not applied: the run is still on
    EXPECT_EQ(status("t").state, TimerState::kRunning);
    // Until the outcome is applied, the last run time still belongs to the earlier run.
    EXPECT_EQ(status("t").last_run_at, before.last_run_at);
    gate.open();
    ASSERT_TRUE(eventually([&] { return status("t").last_run_at != before.last_run_at; }));
    shown = plus(shown, {"RUN_SUCCEEDED"});
    EXPECT_EQ(history(), shown);
    EXPECT_EQ(status("t").state, TimerState::kScheduled);
  }
}

TEST_F(EngineTest, TheLogIsCompactedAutomaticallyAndNothingIsLost) {
  // A compaction starts once the log passes 4000 bytes. The size is read at open, hence the
  // reopen.
  compact_bytes_ = 4000;
  reopen();
  auto handler = std::make_shared<FakeHandler>();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(engine_->register_timer("t" + std::to_string(i), EverySchedule{60}, std::nullopt, std::nullopt,
                                        handler));
  }
  ASSERT_TRUE(engine_->start_scheduler());
  for (int round = 1; round <= 8; ++round) {
    advance(60s);
    // Five timers fire each round, so after round r the calls reach 5r.
    ASSERT_TRUE(handler->wait_for_calls(5 * round));
    // Every timer's next fire is queued before the clock moves again: one
    // rescheduled after the move would fire a round later.
    ASSERT_TRUE(eventually([&] {
      for (int i = 0; i < 5; ++i) {
        if (status("t" + std::to_string(i)).next_run_at != add_seconds(clock_->now(), 60)) return false;
      }
      return true;
    }));
  }
  // A compaction that the last round set off runs on a run thread; one that
  // has not switched the log by the shutdown does not switch it any more.
  ASSERT_TRUE(eventually([&] { return !EngineTestAccess::compaction_queued(*engine_); }));
  ASSERT_TRUE(engine_->shutdown(5s));
  EXPECT_TRUE(std::filesystem::exists(path("data/vesk.aof.old")));
  // 8 rounds of 5 runs write about 15 KB; each compaction starts a new log.
  EXPECT_LT(std::filesystem::file_size(path("data/vesk.aof")), 4000u + 2000u);
  // The files of the stopped engine recover the table it ended with.
  expect_recovers_live_table("data");
}

TEST_F(EngineTest, AFailedAutomaticCompactionIsToldAndTheEngineGoesOn) {
  compact_bytes_ = 1000;
  reopen();
  // The snapshot's temporary file cannot be written: it is a directory.
  std::filesystem::create_directory(path("data/vesk.snapshot.tmp"));
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  // Six rounds grow the log past 1000 bytes, so an automatic compaction is tried and fails on the
  // directory.
  for (int round = 1; round <= 6; ++round) {
    advance(60s);
    ASSERT_TRUE(handler->wait_for_calls(round));
    ASSERT_TRUE(eventually([&] { return status("t").next_run_at == add_seconds(clock_->now(), 60); }));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(stops_mutex_);
    return !compaction_failures_.empty();
  }));
  std::lock_guard lock(stops_mutex_);
  // Told once: the next attempt waits a minute of real time.
  EXPECT_EQ(compaction_failures_, std::vector<std::string>{"log I/O error: Is a directory (os error 21)"});
  // The failure is reported through on_compaction_failed and never through on_stop, and the runs
  // keep succeeding.
  EXPECT_EQ(stops_, std::vector<std::string>{});
  EXPECT_EQ(status("t").last_status, "OK");
}

TEST_F(EngineTest, EveryStepOfACompactionLeavesFilesThatRecoverTheTable) {
  auto handler = std::make_shared<FakeHandler>();
  const std::vector<std::string> ids = {"a", "b", "c"};
  for (const std::string& id : ids) {
    ASSERT_TRUE(engine_->register_timer(id, EverySchedule{60}, std::nullopt, std::nullopt, handler));
  }
  ASSERT_TRUE(engine_->start_scheduler());
  int rounds = 0;
  const auto run_round = [&] {
    advance(60s);
    ++rounds;
    ASSERT_TRUE(handler->wait_for_calls(3 * rounds));
    ASSERT_TRUE(eventually([&] {
      for (const std::string& id : ids) {
        if (status(id).next_run_at != add_seconds(clock_->now(), 60)) return false;
      }
      return true;
    }));
  };
  // The files as a crash would leave them now: a copy, recovered on its own.
  const auto expect_recovers = [&](const std::string& name) {
    SCOPED_TRACE(name);
    std::filesystem::copy(path("data"), path(name));
    expect_recovers_live_table(name);
  };
  // Two rounds put events in the log before the first compaction.
  run_round();
  run_round();
  for (int step = 1; step <= 3; ++step) {
    // Each pass stops a fresh compaction after the given step, so compact() reports a failure
    // while the files are left part way.
    EngineTestAccess::stop_compactions_after(*engine_, [step](int at) { return at == step; });
    EXPECT_FALSE(engine_->compact());
    // Runs go on after the stop; after step 3 into a new log, bridged from
    // the kept one until a snapshot at its start is written, which the
    // writer does itself before the new log grows past the bridge.
    const auto log_size = [&](const char* name) { return std::filesystem::file_size(path("data") + "/" + name); };
    // At least three rounds follow each stop, and each is checked as a crash copy. After step 3
    // the loop goes on until vesk.aof is larger than vesk.aof.old, so recovery from the writer's
    // own snapshot is checked too.
    for (int after = 0; after < 3 || (step == 3 && log_size("vesk.aof") <= log_size("vesk.aof.old")); ++after) {
      expect_recovers("step" + std::to_string(step) + "-round" + std::to_string(after));
      run_round();
    }
    expect_recovers("step" + std::to_string(step) + "-last");
  }
  // With the hook cleared a compaction completes, and the files recover both right after it and
  // after one more round.
  EngineTestAccess::stop_compactions_after(*engine_, {});
  ASSERT_TRUE(engine_->compact());
  expect_recovers("complete");
  run_round();
  expect_recovers("complete-then-round");
}

TEST_F(EngineTest, GroupsWrittenWhileAnEmptyLogIsCompactedAreRecovered) {
  // The first snapshot is of the empty log, at offset 0, from which recovery
  // cannot bridge into the kept log: what is written meanwhile would be lost
  // to a crash before the snapshot at the new log's start.
  auto handler = std::make_shared<FakeHandler>();
  // The registration at step 2 is a group written while the compaction runs. Stopping after step 3
  // leaves the files as they are before the new log gets its snapshot.
  EngineTestAccess::stop_compactions_after(*engine_, [&](int step) {
    if (step == 2) {
      EXPECT_TRUE(engine_->register_timer("late", EverySchedule{60}, std::nullopt, std::nullopt, handler));
    }
    return step == 3;
  });
  EXPECT_FALSE(engine_->compact());
  // Registered timers are not run here: compare them as a next engine sees them.
  const auto expect_recovers = [&](const std::string& name) {
    SCOPED_TRACE(name);
    std::filesystem::copy(path("data"), path(name));
    auto replayed = recover(path(name));
    ASSERT_TRUE(replayed) << replayed.error().message();
    EngineState live = EngineTestAccess::table(*engine_);
    // Both tables go through open_rebuilt, so only what an opening engine keeps is compared.
    open_rebuilt(live);
    open_rebuilt(replayed->table);
    EXPECT_TRUE(replayed->table.same_durable_content(live));
  };
  expect_recovers("crashed");
  // A registration made after the stopped compaction must recover as well.
  ASSERT_TRUE(engine_->register_timer("later", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  expect_recovers("crashed-later");
}

// The new log cannot be put in place: the failures before the kept log
// moves leave it where it was, the later ones put it back. The engine goes
// on appending where recovery reads, whatever part of the switch reached
// the disk.
TEST_F(EngineTest, AFailedLogSwitchLeavesTheLogInPlaceAndTheEngineGoesOn) {
  using Step = Engine::Core::LogSwitchStep;
  for (const Step failing : {Step::kPrepare, Step::kRotate, Step::kInstall, Step::kSyncDirectory}) {
    // Each failing step runs in its own directory, named after the step's number.
    const std::string dir = "failing-" + std::to_string(static_cast<int>(failing));
    SCOPED_TRACE(dir);
    ASSERT_TRUE(engine_->shutdown(5s));
    open(dir);
    auto handler = std::make_shared<FakeHandler>();
    ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
    ASSERT_TRUE(engine_->start_scheduler());
    const auto run_round = [&](int calls) {
      advance(60s);
      ASSERT_TRUE(handler->wait_for_calls(calls));
      ASSERT_TRUE(eventually([&] { return status("t").next_run_at == add_seconds(clock_->now(), 60); }));
    };
    run_round(1);
    const auto before = engine_->history("t", std::nullopt);
    ASSERT_TRUE(before);

    EngineTestAccess::fail_log_switch(*engine_, [failing](Step step) -> Result<void> {
      // Only the chosen step fails, with a no-space error, and compact() passes that error on as
      // its own.
      if (step == failing) return std::unexpected(EngineError::io_errno(ENOSPC));
      return {};
    });
    const auto compacted = engine_->compact();
    ASSERT_FALSE(compacted);
    EXPECT_EQ(compacted.error().message(), "log I/O error: No space left on device (os error 28)");
    // Whatever step failed, vesk.aof is in place and no vesk.aof.tmp is left behind.
    EXPECT_TRUE(std::filesystem::exists(path(dir + "/vesk.aof")));
    EXPECT_FALSE(std::filesystem::exists(path(dir + "/vesk.aof.tmp")));
    // The engine has not stopped: a run is logged, and nothing is reported through on_stop.
    run_round(2);
    EXPECT_EQ(stops(), std::vector<std::string>{});
    const auto after = engine_->history("t", std::nullopt);
    ASSERT_TRUE(after);
    const json::Array& seen = before->as<json::Array>();
    const json::Array& now = after->as<json::Array>();
    ASSERT_GT(now.size(), seen.size());
    // The history before the compaction is a prefix of the history after it, so no event was lost.
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), now.begin()));

    // The files as they are, and as they would be had the moves of the
    // switch reached the disk but not the move back.
    std::filesystem::copy(path(dir), path(dir + "-as-is"));
    expect_recovers_live_table(dir + "-as-is");
    std::filesystem::copy(path(dir), path(dir + "-switched"));
    // Renames the log to the kept name and leaves an empty vesk.aof, as if the switch's moves had
    // reached the disk.
    std::filesystem::rename(path(dir + "-switched/vesk.aof"), path(dir + "-switched/vesk.aof.old"));
    write_file(path(dir + "-switched/vesk.aof"), "");
    expect_recovers_live_table(dir + "-switched");

    EngineTestAccess::fail_log_switch(*engine_, {});
    // Without the hook the compaction succeeds, and the final files recover one more run.
    ASSERT_TRUE(engine_->compact());
    run_round(3);
    ASSERT_TRUE(engine_->shutdown(5s));
    expect_recovers_live_table(dir);
  }
}

TEST_F(EngineTest, AShutdownReturnsOnceNoCompactionIsMovingTheLog) {
  using Step = Engine::Core::LogSwitchStep;
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt,
                                      std::make_shared<FakeHandler>()));
  ASSERT_TRUE(engine_->start_scheduler());
  std::promise<void> returned;
  auto shut_down = returned.get_future();
  bool log_in_place = false;
  std::thread stopper;
  // The hook is called at each switch step on the compacting thread; only kInstall acts.
  EngineTestAccess::fail_log_switch(*engine_, [&](Step step) -> Result<void> {
    if (step != Step::kInstall) return {};
    // The log has been renamed away. A shutdown that did not wait for the
    // switch would return within the pause.
    stopper = std::thread([&] {
      EXPECT_TRUE(engine_->shutdown(5s));
      // Read as soon as shutdown returns: by then the log must be back in place.
      log_in_place = std::filesystem::exists(path("data/vesk.aof"));
      returned.set_value();
    });
    (void)shut_down.wait_for(200ms);
    return {};
  });
  // The pause ends without an error, so the compaction completes; then the shutdown thread is
  // joined.
  EXPECT_TRUE(engine_->compact());
  stopper.join();
  EXPECT_TRUE(log_in_place);
}

TEST_F(EngineTest, ALogThatCannotBePutBackStopsTheEngineWithoutLosingAnything) {
  using Step = Engine::Core::LogSwitchStep;
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  ASSERT_TRUE(eventually([&] { return status("t").last_status == "OK"; }));
  EngineTestAccess::fail_log_switch(*engine_, [](Step step) -> Result<void> {
    // The install fails, and so does moving the kept log back. The engine then cannot append where
    // recovery reads, and it stops with the put-back error as its reason.
    if (step == Step::kInstall || step == Step::kPutBack) return std::unexpected(EngineError::io_errno(EIO));
    return {};
  });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(engine_->compact());
  const std::string reason = "log I/O error: cannot rename vesk.aof.old back to vesk.aof: Input/output error (os error 5)";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[vesk] ERROR: stopping engine after a failed compaction: " + reason + "\n");
  // Registrations are refused once the engine has stopped.
  EXPECT_FALSE(engine_->register_timer("u", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  EXPECT_EQ(engine_->stop_reason(), reason);
  // The next engine reads every event of the stopped one.
  EngineState live = EngineTestAccess::table(*engine_);
  // The table is taken before stop() and the reopen, and rebuilt as a next engine would see it.
  open_rebuilt(live);
  engine_->stop();
  EXPECT_EQ(stops(), std::vector<std::string>{reason});
  engine_.reset();
  open();
  // The next engine finds its log in place with no temporary file left, and reopens to the same
  // durable table.
  EXPECT_FALSE(std::filesystem::exists(path("data/vesk.aof.tmp")));
  EngineState reopened = EngineTestAccess::table(*engine_);
  EXPECT_TRUE(reopened.same_durable_content(live));
}

// ---- Restarts. A stop in the middle of a run is staged by copying the log
// while the run's call is blocked: the copy is what a killed process leaves.

TEST_F(EngineTest, CatchUpRunsAnInterruptedRunAgainAsItsNextAttempt) {
  auto blocked = std::make_shared<FakeHandler>();
  // Held so that the first engine's call is still running when the log is copied.
  blocked->block();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, blocked, CatchUp{}));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  ASSERT_TRUE(blocked->wait_for_calls(1));
  std::filesystem::create_directory(path("killed"));
  std::filesystem::copy_file(path("data/vesk.aof"), path("killed/vesk.aof"));
  // Moved aside, not destroyed: its held call must be released and the engine shut down at the
  // end, and TearDown only sees engine_.
  auto first = std::move(engine_);
  open("killed");

  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler, CatchUp{}));
  // With CatchUp, the interrupted run is pending again at registration, before the scheduler
  // starts.
  EXPECT_EQ(status("t").state, TimerState::kRetrying);
  ASSERT_TRUE(engine_->start_scheduler());
  ASSERT_TRUE(handler->wait_for_calls(1));  // at once, not after a backoff
  auto entries = read_aof(path("killed/vesk.aof"));
  ASSERT_TRUE(eventually([&] {
    entries = read_aof(path("killed/vesk.aof"));
    // Eight events: the first engine's three, plus RUN_FAILED, RUN_RETRYING, RUN_DUE, RUN_STARTED
    // and RUN_SUCCEEDED of the catch-up.
    return entries && entries->size() == 8;
  }));
  Tags logged_tags;
  for (const LogEntry& entry : *entries) logged_tags.emplace_back(event_tag(entry.event));
  EXPECT_EQ(logged_tags, (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING", "RUN_DUE",
                               "RUN_STARTED", "RUN_SUCCEEDED"}));
  const std::string run_id = std::get<RunDue>((*entries)[1].event).run_id;
  // The interruption is logged as attempt 1 failing with kInterruptedError, and attempt 2 keeps
  // the same run id.
  EXPECT_EQ(std::get<RunFailed>((*entries)[3].event).error, kInterruptedError);
  EXPECT_EQ(std::get<RunFailed>((*entries)[3].event).attempt, 1u);
  EXPECT_EQ(std::get<RunStarted>((*entries)[6].event).run_id, run_id);
  EXPECT_EQ(std::get<RunStarted>((*entries)[6].event).attempt, 2u);
  blocked->release();
  // Only now is the first engine's call released and that engine shut down.
  ASSERT_TRUE(first->shutdown(5s));
}

// The log of `data` as a SIGKILL would leave it, in a directory of its own.
void copy_log_as_killed(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directory(to);
  // Only vesk.aof is copied, into a directory created for it.
  std::filesystem::copy_file(from / "vesk.aof", to / "vesk.aof");
}

// Each run of the log, by run id: its events' tags in order.
std::map<std::string, Tags> runs_of(const std::vector<LogEntry>& entries) {
  std::map<std::string, Tags> runs;
  for (const LogEntry& entry : entries) {
    std::visit([&](const auto& e) {
      // Events with no run_id member are passed over. operator[] creates the entry for a run id
      // the first time it is seen.
      if constexpr (requires { e.run_id; }) runs[e.run_id].emplace_back(event_tag(entry.event));
    }, entry.event);
  }
  return runs;
}

TEST_F(EngineTest, ATriggeredRunWaitsForTheRunningOneAndIsNotRecordedAsStartedMeanwhile) {
  auto handler = std::make_shared<FakeHandler>();
  handler->block();
  // One attempt per run: an interruption found at restart ends a run for good.
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, RetryPolicy{1, FixedBackoff{0}}, std::nullopt, handler,
                                      CatchUp{}));
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  ASSERT_TRUE(handler->wait_for_calls(1));
  // Triggered while the regular run is in its call: the triggered run's RUN_DUE is logged, but its
  // start waits.
  ASSERT_TRUE(engine_->trigger("t"));
  ASSERT_TRUE(logged(4));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handler->calls(), 1);  // the second call waits for the first
  EXPECT_EQ(tags(), (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_DUE"}));
  const std::string first = std::get<RunDue>(log()[1].event).run_id;
  const std::string second = std::get<RunDue>(log()[3].event).run_id;

  // Killed here, with one attempt per run: the run whose function was
  // called is interrupted for good; the other gets its attempt.
  copy_log_as_killed(path("data"), path("killed"));
  auto survivor = std::move(engine_);
  open("killed");
  auto after = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, RetryPolicy{1, FixedBackoff{0}}, std::nullopt, after,
                                      CatchUp{}));
  ASSERT_TRUE(engine_->start_scheduler());
  ASSERT_TRUE(after->wait_for_calls(1));
  std::vector<LogEntry> recovered;
  ASSERT_TRUE(eventually([&] {
    auto entries = read_aof(path("killed/vesk.aof"));
    if (entries) recovered = std::move(*entries);
    // The second run is done once it holds four tags. It was logged as due again after the
    // restart, so it has two RUN_DUE before its start and success.
    return runs_of(recovered)[second].size() == 4;
  }));
  auto runs = runs_of(recovered);
  // The first run was in its call when killed, so it fails as interrupted and, with no attempts
  // left, goes dead.
  EXPECT_EQ(runs[first], (Tags{"RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_DEAD"}));
  EXPECT_EQ(runs[second], (Tags{"RUN_DUE", "RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"}));
  // No run is left open when the live table is compared with the recovered one.
  ASSERT_TRUE(eventually([&] { return EngineTestAccess::table(*engine_).timers.at("t").open_runs.empty(); }));
  expect_recovers_live_table("killed");
  ASSERT_TRUE(engine_->shutdown(5s));
  // Back to the first engine, so the rest of the test runs on it and TearDown shuts it down.
  engine_ = std::move(survivor);

  // Not killed: the second run starts once the first has ended.
  handler->release();
  ASSERT_TRUE(handler->wait_for_calls(2));
  ASSERT_TRUE(eventually([&] { return runs_of(log())[second].size() == 3; }));
  runs = runs_of(log());
  EXPECT_EQ(runs[first], (Tags{"RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"}));
  EXPECT_EQ(runs[second], (Tags{"RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"}));
  Tags order;
  for (const LogEntry& entry : log()) order.emplace_back(event_tag(entry.event));
  // In the first engine's own log, the second run starts only after the first run's RUN_SUCCEEDED.
  EXPECT_EQ(order, (Tags{"TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_DUE", "RUN_SUCCEEDED", "RUN_STARTED",
                         "RUN_SUCCEEDED"}));
  ASSERT_TRUE(eventually([&] { return EngineTestAccess::table(*engine_).timers.at("t").open_runs.empty(); }));
  expect_recovers_live_table("data");
}

TEST_F(EngineTest, ARetryPendingWhileTheNextFireRunsIsRecoveredBesideIt) {
  // A triggered run fails and waits an hour for its retry; the regular
  // fire starts meanwhile and names the retry as carried beside it.
  auto handler = std::make_shared<FakeHandler>([](int call) {
    return call == 1 ? fail("E: first") : std::expected<void, std::string>{};
  });
  // An hour's backoff keeps the first run's retry pending through the next regular fire.
  const RetryPolicy policy{3, FixedBackoff{3600}};
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, policy, std::nullopt, handler, CatchUp{}));
  ASSERT_TRUE(engine_->start_scheduler());
  // The triggered run fails on call 1 and waits an hour for its retry.
  ASSERT_TRUE(engine_->trigger("t"));
  ASSERT_TRUE(eventually([&] { return status("t").state == TimerState::kRetrying; }));
  handler->block();
  advance(60s);
  ASSERT_TRUE(handler->wait_for_calls(2));
  const auto entries = log();
  const std::string retried = std::get<RunDue>(entries[1].event).run_id;
  const auto& started = std::get<RunStarted>(entries.back().event);
  // The regular run's RUN_STARTED lists the retried run as beside it.
  EXPECT_EQ(started.beside, std::vector<std::string>{retried});

  copy_log_as_killed(path("data"), path("killed"));
  auto survivor = std::move(engine_);
  open("killed");
  auto after = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, policy, std::nullopt, after, CatchUp{}));
  ASSERT_TRUE(engine_->start_scheduler());
  // After the restart, the interrupted regular run is retried at once, and the first run's retry
  // runs at its own instant an hour on.
  ASSERT_TRUE(after->wait_for_calls(1));  // the interrupted run, at once
  advance(3600s);
  ASSERT_TRUE(after->wait_for_calls(2));  // the retry, at its instant
  std::map<std::string, Tags> runs;
  ASSERT_TRUE(eventually([&] {
    auto read = read_aof(path("killed/vesk.aof"));
    if (read) runs = runs_of(*read);
    // Each run ends with seven events: due, started, failed, retrying, due, started, succeeded.
    return runs[retried].size() == 7 && runs[started.run_id].size() == 7;
  }));
  EXPECT_EQ(runs[retried], (Tags{"RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING", "RUN_DUE", "RUN_STARTED",
                                 "RUN_SUCCEEDED"}));
  EXPECT_EQ(runs[started.run_id], (Tags{"RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING", "RUN_DUE",
                                        "RUN_STARTED", "RUN_SUCCEEDED"}));
  // One regular fire goes on, carried by one of the two runs.
  ASSERT_TRUE(eventually([&] { return EngineTestAccess::queued(*engine_) == 1; }));
  std::this_thread::sleep_for(50ms);
  // Still one entry after the pause, so neither run queued a second regular fire.
  EXPECT_EQ(EngineTestAccess::queued(*engine_), 1u);
  expect_recovers_live_table("killed");
  ASSERT_TRUE(engine_->shutdown(5s));
  engine_ = std::move(survivor);
  // The first engine's held call is released last, and TearDown shuts that engine down.
  handler->release();
}

TEST_F(EngineTest, PendingRetryAfterARestart) {
  // Attempt 1 fails and leaves a retry an hour away; the engine restarts.
  // With catch_up the retry runs at its instant as attempt 2 of the same
  // run. Without it the retry is dropped, and the next regular run fails
  // as its own attempt 1 instead of borrowing the stale retry's number.
  for (const bool catch_up : {true, false}) {
    SCOPED_TRACE(catch_up ? "catch_up" : "default");
    const std::string dir = catch_up ? "catch-up" : "default";
    // Each mode starts from its own fresh directory.
    ASSERT_TRUE(engine_->shutdown(5s));
    open(dir);
    const std::optional<CatchUp> mode = catch_up ? std::optional(CatchUp{}) : std::nullopt;
    const RetryPolicy policy{3, FixedBackoff{3600}};
    auto failing = std::make_shared<FakeHandler>([](int) { return fail("E: x"); });
    ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, policy, std::nullopt, failing, mode));
    ASSERT_TRUE(engine_->start_scheduler());
    advance(60s);
    // Attempt 1 fails and leaves a retry 3600 s away; the engine then shuts down cleanly with the
    // retry pending.
    ASSERT_TRUE(eventually([&] { return status("t").state == TimerState::kRetrying; }));
    ASSERT_TRUE(engine_->shutdown(5s));
    engine_.reset();
    open(dir);
    ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, policy, std::nullopt, failing, mode));
    // With catch_up the restarted engine still knows of the retry; without it the timer is simply
    // Scheduled.
    EXPECT_EQ(status("t").state, catch_up ? TimerState::kRetrying : TimerState::kScheduled);
    ASSERT_TRUE(engine_->start_scheduler());
    // With catch_up the clock moves to the retry's instant; without it, to the next regular fire
    // 60 s on.
    advance(catch_up ? 3600s : 60s);
    ASSERT_TRUE(failing->wait_for_calls(2));
    auto entries = read_aof(path(dir) + "/vesk.aof");
    ASSERT_TRUE(eventually([&] {
      entries = read_aof(path(dir) + "/vesk.aof");
      // Nine events: five before the restart, then RUN_DUE, RUN_STARTED, RUN_FAILED and
      // RUN_RETRYING of the second call.
      return entries && entries->size() == 9;
    }));
    const std::string first_run = std::get<RunDue>((*entries)[1].event).run_id;
    const auto& started = std::get<RunStarted>((*entries)[6].event);
    const auto& failed = std::get<RunFailed>((*entries)[7].event);
    const auto& retrying = std::get<RunRetrying>((*entries)[8].event);
    EXPECT_EQ(started.run_id == first_run, catch_up);
    EXPECT_EQ(started.attempt, catch_up ? 2u : 1u);
    EXPECT_EQ(failed.attempt, started.attempt);
    // In either mode, the next retry is announced as one more than the attempt that failed.
    EXPECT_EQ(retrying.attempt, started.attempt + 1);
  }
}

TEST_F(EngineTest, CatchUpAfterKeepsItsFirstRegistrationInstant) {
  const Instant first = clock_->now();
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("once", AfterSchedule{600, first}, std::nullopt, std::nullopt, handler, CatchUp{}));
  reopen();
  clock_->advance(300s);
  // A later start passes its own instant; the stored one stands, so nothing
  // changes and the delay still ends 600 s after the first registration.
  ASSERT_TRUE(engine_->register_timer("once", AfterSchedule{600, clock_->now()}, std::nullopt, std::nullopt, handler,
                                      CatchUp{}));
  EXPECT_EQ(tags(), Tags{"TIMER_CREATED"});
  // 600 s after the first registration, ten minutes past the start. Counting from the second
  // registration, 300 s later, would give fifteen.
  EXPECT_EQ(status("once").next_run_at, at("2026-03-02T10:10:00Z"));
}

// ---- Operator decisions.

TEST_F(EngineTest, PauseResumeAndCancel) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  // Pausing logs TIMER_PAUSED and drops the next fire; pausing again logs nothing more, as the
  // final tag list shows.
  auto paused = engine_->pause("t");
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ(paused->state, TimerState::kPaused);
  EXPECT_EQ(paused->next_run_at, std::nullopt);
  ASSERT_TRUE(engine_->pause("t"));  // already paused: nothing more
  advance(120s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler->calls(), 0);

  // Resumed at start + 120 s, so the next fire is due 60 s later, at start + 180 s.
  auto resumed = engine_->resume("t");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->state, TimerState::kScheduled);
  EXPECT_EQ(resumed->next_run_at, at("2026-03-02T10:03:00Z"));  // counted from the resume
  ASSERT_TRUE(engine_->resume("t"));  // not paused: nothing
  advance(60s);
  ASSERT_TRUE(handler->wait_for_calls(1));
  ASSERT_TRUE(eventually([&] { return status("t").last_status == "OK"; }));

  auto cancelled = engine_->cancel("t");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, TimerState::kCancelled);
  EXPECT_EQ(cancelled->fn_name, std::nullopt);  // the function is let go
  EXPECT_EQ(cancelled->next_run_at, std::nullopt);
  // Pause and resume of a cancelled timer fail with the id in the message, while a second cancel
  // succeeds without a new event.
  EXPECT_EQ(engine_->pause("t").error().message(), "cannot pause a cancelled timer: t");
  EXPECT_EQ(engine_->resume("t").error().message(), "cannot resume a cancelled timer: t");
  ASSERT_TRUE(engine_->cancel("t"));
  advance(120s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler->calls(), 1);
  EXPECT_EQ(engine_->pause("nope").error().message(), "timer not found: nope");
  // Only the state changes and the one run are logged. There is no event for the second pause, the
  // idle resume or the second cancel.
  EXPECT_EQ(tags(), (Tags{"TIMER_CREATED", "TIMER_PAUSED", "TIMER_RESUMED", "RUN_DUE", "RUN_STARTED",
                          "RUN_SUCCEEDED", "TIMER_CANCELLED"}));
}

TEST_F(EngineTest, TriggerRunsOnceNowAndLeavesTheScheduleAlone) {
  auto handler = std::make_shared<FakeHandler>([](int call) {
    return call == 1 ? fail("E: first") : std::expected<void, std::string>{};
  });
  // A regular fire every 600 s and two attempts with no backoff, so the manual run fails once and
  // is retried at once.
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{600}, RetryPolicy{2, FixedBackoff{0}}, std::nullopt, handler));
  ASSERT_TRUE(engine_->start_scheduler());
  auto triggered = engine_->trigger("t");
  ASSERT_TRUE(triggered) << triggered.error().message();
  // The trigger leaves the regular fire at start + 600 s.
  EXPECT_EQ(triggered->next_run_at, at("2026-03-02T10:10:00Z"));
  // The manual run fails once, is retried, succeeds; the regular fire stays.
  ASSERT_TRUE(handler->wait_for_calls(2));
  ASSERT_TRUE(eventually([&] { return status("t").last_status == "OK"; }));
  EXPECT_EQ(status("t").next_run_at, at("2026-03-02T10:10:00Z"));
  EXPECT_EQ(EngineTestAccess::queued(*engine_), 1u);  // no second regular fire
  advance(600s);
  ASSERT_TRUE(handler->wait_for_calls(3));
  // The regular run at +600 s reschedules to +1200 s.
  ASSERT_TRUE(eventually([&] { return status("t").next_run_at == at("2026-03-02T10:20:00Z"); }));
  const auto entries = log();
  std::set<std::string> run_ids;
  for (const LogEntry& entry : entries) {
    if (const auto* due = std::get_if<RunDue>(&entry.event)) run_ids.insert(due->run_id);
  }
  EXPECT_EQ(run_ids.size(), 2u);  // the manual run (and its retry) and the regular one

  ASSERT_TRUE(engine_->pause("t"));
  // A trigger is refused for paused, cancelled and unknown timers, each with its own message.
  EXPECT_EQ(engine_->trigger("t").error().message(), "cannot trigger a paused timer: t");
  ASSERT_TRUE(engine_->cancel("t"));
  EXPECT_EQ(engine_->trigger("t").error().message(), "cannot trigger a cancelled timer: t");
  EXPECT_EQ(engine_->trigger("nope").error().message(), "timer not found: nope");
}

TEST_F(EngineTest, TriggerNeedsAFunctionInThisProcess) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{600}, std::nullopt, std::nullopt, handler));
  reopen();  // the timer is known, its function is not registered again
  // Known from the log but with no handler in this process, the timer cannot be triggered.
  EXPECT_EQ(engine_->trigger("t").error().message(), "no function is registered in this process for timer: t");
}

TEST_F(EngineTest, PauseDuringARunRecordsItsOutcomeAndQueuesNothing) {
  auto handler = std::make_shared<FakeHandler>();
  start_blocked_run("t", handler);
  // Paused while its call is held: the outcome is still recorded, but the run's end queues no next
  // fire.
  ASSERT_TRUE(engine_->pause("t"));
  handler->release();
  ASSERT_TRUE(eventually([&] { return status("t").last_status == "OK"; }));
  EXPECT_EQ(status("t").state, TimerState::kPaused);
  EXPECT_EQ(status("t").next_run_at, std::nullopt);
  advance(120s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler->calls(), 1);
}

TEST_F(EngineTest, PausedAndCancelledTimersStaySoAcrossRestarts) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("a", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->register_timer("b", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->pause("a"));
  ASSERT_TRUE(engine_->cancel("b"));
  reopen();
  ASSERT_TRUE(engine_->register_timer("a", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  ASSERT_TRUE(engine_->register_timer("b", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  // Registering again keeps the paused state and the handler. A cancelled timer re-registered with
  // the same definition stays cancelled and gets no handler.
  EXPECT_EQ(status("a").state, TimerState::kPaused);
  EXPECT_EQ(status("a").fn_name, "job");
  EXPECT_EQ(status("b").state, TimerState::kCancelled);
  EXPECT_EQ(status("b").fn_name, std::nullopt);
  ASSERT_TRUE(engine_->start_scheduler());
  advance(120s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler->calls(), 0);
  // A new definition brings a cancelled timer back; a resume a paused one.
  ASSERT_TRUE(engine_->register_timer("b", EverySchedule{30}, std::nullopt, std::nullopt, handler));
  EXPECT_EQ(status("b").state, TimerState::kScheduled);
  // The new definition counts from now, start + 120 s, so its next fire is at +150 s; resuming a
  // puts its fire at +180 s.
  EXPECT_EQ(status("b").next_run_at, at("2026-03-02T10:02:30Z"));
  EXPECT_EQ(engine_->resume("a")->next_run_at, at("2026-03-02T10:03:00Z"));
}

// ---- Group commit.

TEST_F(EngineTest, RunsDueTogetherStartWithOneSync) {
  std::vector<std::shared_ptr<FakeHandler>> handlers;
  for (int i = 0; i < 20; ++i) {
    handlers.push_back(std::make_shared<FakeHandler>());
    // Every call is held, so all twenty runs are in flight together.
    handlers.back()->block();
    ASSERT_TRUE(engine_->register_timer("t" + std::to_string(i), EverySchedule{60}, std::nullopt, std::nullopt,
                                        handlers.back()));
  }
  ASSERT_TRUE(engine_->start_scheduler());
  const std::uint64_t before = EngineTestAccess::syncs(*engine_);
  advance(60s);
  for (auto& handler : handlers) ASSERT_TRUE(handler->wait_for_calls(1));
  // 20 RUN_DUE and 20 RUN_STARTED, each RUN_STARTED after its RUN_DUE, in one write.
  EXPECT_EQ(EngineTestAccess::syncs(*engine_) - before, 1u);
  Tags started = tags();
  // The 20 TIMER_CREATED come first; from index 20 on, even positions are RUN_DUE and odd ones
  // RUN_STARTED.
  ASSERT_EQ(started.size(), 20u + 40u);
  for (std::size_t i = 20; i < started.size(); ++i) EXPECT_EQ(started[i], i % 2 == 0 ? "RUN_DUE" : "RUN_STARTED");
  for (auto& handler : handlers) handler->release();
  // 80 = 20 registrations, 20 due/started pairs and 20 successes.
  ASSERT_TRUE(logged(80));
}

TEST_F(EngineTest, FailedSyncOfADueBatchCallsNothingAndStopsOnce) {
  std::vector<std::shared_ptr<FakeHandler>> handlers;
  for (int i = 0; i < 20; ++i) {
    handlers.push_back(std::make_shared<FakeHandler>());
    ASSERT_TRUE(engine_->register_timer("t" + std::to_string(i), EverySchedule{60}, std::nullopt, std::nullopt,
                                        handlers.back()));
  }
  const std::string before = testing::read_file(path("data/vesk.aof"));
  // Every sync fails, so the first group to sync, the batch of twenty due runs, cannot be made
  // durable.
  EngineTestAccess::set_fault_hook(*engine_, [](AofWriter::Step step) -> Result<void> {
    if (step == AofWriter::Step::kSync) return std::unexpected(EngineError::io("Input/output error (os error 5)"));
    return {};
  });
  ASSERT_TRUE(engine_->start_scheduler());
  ::testing::internal::CaptureStderr();
  advance(60s);
  // Polled on the last timer registered, because the stop comes from the scheduler thread.
  ASSERT_TRUE(eventually([&] { return status("t19").next_run_at == std::nullopt; }));
  EXPECT_EQ(engine_->register_timer("u", EverySchedule{1}, std::nullopt, std::nullopt, handlers[0]).error().message(),
            "engine has already been shut down");
  // A second minute with the engine stopped tries no more appends, so stderr holds one line.
  advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[vesk] ERROR: stopping engine after durable log append failed: log I/O error: Input/output error (os "
            "error 5)\n");
  for (auto& handler : handlers) EXPECT_EQ(handler->calls(), 0);
  EXPECT_EQ(testing::read_file(path("data/vesk.aof")), before);  // cut back to the length before the group
  for (int i = 0; i < 20; ++i) {
    const TimerStatus s = status("t" + std::to_string(i));
    EXPECT_EQ(s.state, TimerState::kScheduled);  // no RUN_DUE applied
    EXPECT_EQ(s.next_run_at, std::nullopt);
  }
  // Shutting down a stopped engine succeeds even with no time.
  EXPECT_TRUE(engine_->shutdown(0s));
}

TEST_F(EngineTest, FailedRegistrationStopsTheEngine) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("a", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  EngineTestAccess::set_fault_hook(*engine_, [](AofWriter::Step step) -> Result<void> {
    // The write step fails, so the group of b's registration is not added to the log.
    if (step == AofWriter::Step::kWrite) return std::unexpected(EngineError::io("No space left on device (os error 28)"));
    return {};
  });
  ::testing::internal::CaptureStderr();
  const auto failed = engine_->register_timer("b", EverySchedule{60}, std::nullopt, std::nullopt, handler);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "log I/O error: No space left on device (os error 28)");
  // The caller gets the append error itself, and stderr repeats it as the reason for the stop.
  EXPECT_EQ(err, "[vesk] ERROR: stopping engine after durable log append failed: " + failed.error().message() + "\n");
  // b was not added to the table.
  EXPECT_EQ(engine_->status("b"), std::nullopt);
  EXPECT_EQ(engine_->register_timer("c", EverySchedule{60}, std::nullopt, std::nullopt, handler).error().message(),
            "engine has already been shut down");
  EXPECT_EQ(engine_->start_scheduler().error().message(), "engine has already been shut down");
  EXPECT_EQ(tags(), Tags{"TIMER_CREATED"});
}

TEST_F(EngineTest, NothingIsShownBeforeItsSyncReturns) {
  auto handler = std::make_shared<FakeHandler>();
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, handler));
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  bool waiting = false;
  EngineTestAccess::set_fault_hook(*engine_, [&](AofWriter::Step step) -> Result<void> {
    if (step != AofWriter::Step::kSync) return {};
    std::unique_lock lock(gate_mutex);
    waiting = true;
    gate.notify_all();
    gate.wait(lock, [&] { return open; });
    return {};
  });
  ASSERT_TRUE(engine_->start_scheduler());
  advance(60s);
  {
    std::unique_lock lock(gate_mutex);
    // Waits until the run's group is held at its sync.
    ASSERT_TRUE(gate.wait_for(lock, 5s, [&] { return waiting; }));
  }
  // The RUN_DUE and RUN_STARTED lines are written but not yet synced.
  EXPECT_EQ(status("t").state, TimerState::kScheduled);
  EXPECT_EQ(handler->calls(), 0);
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  ASSERT_TRUE(handler->wait_for_calls(1));
  ASSERT_TRUE(eventually([&] { return status("t").last_status == "OK"; }));
  // The hook captures this test's locals by reference, so it is removed before they go out of
  // scope.
  EngineTestAccess::set_fault_hook(*engine_, nullptr);
}

TEST_F(EngineTest, StatusJsonHasSortedMembersAndNulls) {
  ASSERT_TRUE(engine_->register_timer("t", EverySchedule{60}, std::nullopt, std::nullopt, std::make_shared<FakeHandler>()));
  // Unset last_* fields are written as null rather than left out, and the state is written by
  // name.
  EXPECT_EQ(json::to_string(to_json(status("t"))),
            R"({"fn_name":"job","id":"t","last_duration_ms":null,"last_run_at":null,"last_status":null,)"
            R"("next_run_at":"2026-03-02T10:01:00Z","retries_last_7d":0,"state":"Scheduled"})");
}

}  // namespace
}  // namespace vesk
