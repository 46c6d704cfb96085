#include "table/state.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vesk {
namespace {

using testing::at;

TimerSpec spec(const char* id) {
  return TimerSpec{id, EverySchedule{60}, RetryPolicy{}, "UTC", at("2026-03-02T08:00:00Z")};
}

TEST(ApplyTest, FailureThenRetryThenSuccess) {
  EngineState s;
  const Instant t = at("2026-03-03T01:30:00Z");
  apply(s, TimerCreated{spec("a")});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kOrphaned);
  apply(s, RunDue{"a", "r1", t});
  apply(s, RunStarted{"a", "r1", t, 1});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kRunning);
  apply(s, RunFailed{"a", "r1", t, "ValueError: boom", 1});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kRunning);  // the failure alone changes no state
  apply(s, RunRetrying{"a", "r1", 2, at("2026-03-03T01:30:30Z")});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kRetrying);
  EXPECT_EQ(s.timers.at("a").last_run, (LastRunInfo{"r1", t, std::nullopt, "FAILED: ValueError: boom"}));
  EXPECT_EQ(s.timers.at("a").pending_retries, (std::vector{PendingRetry{"r1", at("2026-03-03T01:30:30Z"), 2}}));
  EXPECT_EQ(s.timers.at("a").retries_7d, 1u);

  apply(s, RunSucceeded{"a", "r1", t, 250});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kScheduled);
  EXPECT_EQ(s.timers.at("a").last_run, (LastRunInfo{"r1", t, 250, "OK"}));
  EXPECT_TRUE(s.timers.at("a").pending_retries.empty());
  EXPECT_EQ(s.timers.at("a").retries_7d, 1u);  // only ever grows

  apply(s, RunDead{"a", "r2", t});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kDead);
  EXPECT_EQ(s.timers.at("a").last_run, (LastRunInfo{"r2", t, std::nullopt, "DEAD"}));
}

TEST(ApplyTest, LifecycleEventsAndUnknownTimers) {
  EngineState s;
  const Instant t = at("2026-03-03T01:30:00Z");
  apply(s, TimerCreated{spec("a")});
  apply(s, TimerPaused{"a", t});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kPaused);
  apply(s, TimerResumed{"a", t});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kOrphaned);  // no function registered
  s.at("a").fn_name = "job";
  apply(s, TimerResumed{"a", t});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kScheduled);
  apply(s, TimerCancelled{"a", t});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kCancelled);
  TimerSpec changed = spec("a");
  changed.timezone = "Europe/Paris";
  apply(s, TimerUpdated{changed});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kCancelled);
  EXPECT_EQ(s.timers.at("a").spec, changed);
  // Events for a timer without a spec still land.
  apply(s, RunRetrying{"ghost", "r", 2, t});
  EXPECT_EQ(s.timers.at("ghost").state, TimerState::kRetrying);
  EXPECT_FALSE(s.timers.at("ghost").spec);
}

TEST(ApplyTest, RetryCounterSaturates) {
  EngineState s;
  s.at("a").retries_7d = UINT32_MAX;
  apply(s, RunRetrying{"a", "r", 2, at("2026-03-03T01:30:00Z")});
  EXPECT_EQ(s.timers.at("a").retries_7d, UINT32_MAX);
}

// What a restart learns of a timer's runs from where its events stop:
// (events after TIMER_CREATED, the open runs and pending retries they leave).
struct OpenRunCase {
  const char* name;
  std::vector<Event> events;
  std::vector<OpenRun> open;
  std::vector<PendingRetry> retries = {};
};

class OpenRunTest : public ::testing::TestWithParam<OpenRunCase> {};

const Instant kDue = at("2026-03-03T01:30:00Z");
const Instant kStart = at("2026-03-03T01:30:00.5Z");
const Instant kEnd = at("2026-03-03T01:30:02Z");

std::vector<std::string> named(std::initializer_list<const char*> run_ids) {
  return std::vector<std::string>(run_ids.begin(), run_ids.end());
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, OpenRunTest,
    ::testing::Values(
        OpenRunCase{"DueOnly", {RunDue{"a", "r1", kDue}}, {OpenRun{"r1", kDue, 1, false, std::nullopt}}},
        OpenRunCase{"Started",
                    {RunDue{"a", "r1", kDue}, RunStarted{"a", "r1", kStart, 1}},
                    {OpenRun{"r1", kDue, 1, true, std::nullopt}}},
        OpenRunCase{"FailedUndecided",
                    {RunDue{"a", "r1", kDue}, RunStarted{"a", "r1", kStart, 1}, RunFailed{"a", "r1", kEnd, "e", 1}},
                    {OpenRun{"r1", kDue, 1, true, kEnd}}},
        OpenRunCase{"Succeeded",
                    {RunDue{"a", "r1", kDue}, RunStarted{"a", "r1", kStart, 1}, RunSucceeded{"a", "r1", kEnd, 1500}},
                    {}},
        OpenRunCase{"Retrying",
                    {RunDue{"a", "r1", kDue}, RunStarted{"a", "r1", kStart, 1}, RunFailed{"a", "r1", kEnd, "e", 1},
                     RunRetrying{"a", "r1", 2, kEnd}},
                    {},
                    {PendingRetry{"r1", kEnd, 2}}},
        OpenRunCase{"Dead",
                    {RunDue{"a", "r1", kDue}, RunStarted{"a", "r1", kStart, 1}, RunFailed{"a", "r1", kEnd, "e", 1},
                     RunDead{"a", "r1", kEnd}},
                    {}},
        // A retry's RUN_DUE already knows the attempt it is for.
        OpenRunCase{"RetryDueOnly",
                    {RunRetrying{"a", "r1", 3, kDue}, RunDue{"a", "r1", kDue}},
                    {OpenRun{"r1", kDue, 3, false, std::nullopt}},
                    {PendingRetry{"r1", kDue, 3}}},
        // An older run's outcome leaves the newer open run alone.
        OpenRunCase{"OlderOutcome",
                    {RunDue{"a", "r2", kDue}, RunStarted{"a", "r2", kStart, 1}, RunSucceeded{"a", "r1", kEnd, 1}},
                    {OpenRun{"r2", kDue, 1, true, std::nullopt}}},
        // RUN_STARTED with no RUN_DUE before it counts from its start.
        OpenRunCase{"StartedWithoutDue", {RunStarted{"a", "r1", kStart, 2}},
                    {OpenRun{"r1", kStart, 2, true, std::nullopt}}},
        // ---- Overlapping runs of one timer.
        // A trigger while r1 executes: r2 waits for its turn, due only.
        OpenRunCase{"DueBesideStarted",
                    {RunDue{"a", "r1", kDue}, RunStarted{"a", "r1", kStart, 1}, RunDue{"a", "r2", kEnd}},
                    {OpenRun{"r1", kDue, 1, true, std::nullopt}, OpenRun{"r2", kEnd, 1, false, std::nullopt}}},
        OpenRunCase{"StartedBesideStarted",
                    {RunDue{"a", "r1", kDue}, RunStarted{"a", "r1", kStart, 1}, RunDue{"a", "r2", kEnd},
                     RunStarted{"a", "r2", kEnd, 1, named({"r1"})}},
                    {OpenRun{"r1", kDue, 1, true, std::nullopt}, OpenRun{"r2", kEnd, 1, true, std::nullopt}}},
        OpenRunCase{"RetryPendingBesideStarted",
                    {RunDue{"a", "r1", kDue}, RunStarted{"a", "r1", kStart, 1}, RunFailed{"a", "r1", kStart, "e", 1},
                     RunRetrying{"a", "r1", 2, kEnd}, RunDue{"a", "r2", kStart},
                     RunStarted{"a", "r2", kStart, 1, named({"r1"})}},
                    {OpenRun{"r2", kStart, 1, true, std::nullopt}},
                    {PendingRetry{"r1", kEnd, 2}}},
        // Another run's outcome leaves a pending retry alone.
        OpenRunCase{"OutcomeOfAnotherRunKeepsTheRetry",
                    {RunRetrying{"a", "r1", 2, kEnd}, RunDue{"a", "r2", kStart},
                     RunStarted{"a", "r2", kStart, 1, named({"r1"})}, RunSucceeded{"a", "r2", kEnd, 1}},
                    {},
                    {PendingRetry{"r1", kEnd, 2}}},
        // A start that names no other run lets go of every other run: the
        // engine that wrote it no longer carried them (a restart did not
        // make them up), as in every log written before runs overlapped.
        OpenRunCase{"StartWithoutBesideLetsOthersGo",
                    {RunDue{"a", "r1", kDue}, RunStarted{"a", "r1", kStart, 1}, RunRetrying{"a", "r0", 2, kEnd},
                     RunDue{"a", "r2", kEnd}, RunStarted{"a", "r2", kEnd, 1}},
                    {OpenRun{"r2", kEnd, 1, true, std::nullopt}}},
        OpenRunCase{"BesideKeepsOnlyTheNamedRuns",
                    {RunDue{"a", "r1", kDue}, RunStarted{"a", "r1", kStart, 1}, RunRetrying{"a", "r0", 2, kEnd},
                     RunDue{"a", "r2", kEnd}, RunStarted{"a", "r2", kEnd, 1, named({"r0"})}},
                    {OpenRun{"r2", kEnd, 1, true, std::nullopt}},
                    {PendingRetry{"r0", kEnd, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(OpenRunTest, RunsWithoutOutcome) {
  EngineState s;
  apply(s, TimerCreated{spec("a")});
  for (const Event& event : GetParam().events) apply(s, event);
  EXPECT_EQ(s.timers.at("a").open_runs, GetParam().open);
  EXPECT_EQ(s.timers.at("a").pending_retries, GetParam().retries);
}

TEST(ApplyTest, PauseAndCancelHoldTheStateUntilResumedOrRedefined) {
  EngineState s;
  apply(s, TimerCreated{spec("a")});
  apply(s, RunDue{"a", "r1", kDue});
  apply(s, TimerPaused{"a", kDue});
  // The run in flight records its outcome; the timer stays paused.
  apply(s, RunStarted{"a", "r1", kStart, 1});
  apply(s, RunSucceeded{"a", "r1", kEnd, 5});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kPaused);
  EXPECT_EQ(s.timers.at("a").last_run->status, "OK");
  apply(s, TimerUpdated{spec("a")});
  EXPECT_EQ(s.timers.at("a").hold, TimerState::kPaused);  // a new definition does not resume
  apply(s, TimerResumed{"a", kEnd});
  EXPECT_EQ(s.timers.at("a").hold, std::nullopt);
  EXPECT_EQ(s.timers.at("a").state, TimerState::kOrphaned);

  apply(s, TimerCancelled{"a", kEnd});
  apply(s, RunDead{"a", "r2", kEnd});
  EXPECT_EQ(s.timers.at("a").state, TimerState::kCancelled);
  open_rebuilt(s);
  EXPECT_EQ(s.timers.at("a").state, TimerState::kCancelled);
  apply(s, TimerUpdated{spec("a")});  // a new definition of a cancelled timer brings it back
  EXPECT_EQ(s.timers.at("a").hold, std::nullopt);
}

TEST(ApplyTest, NewRunSettlesAStaleRetry) {
  // A retry that a restart left pending never runs once a new regular run
  // starts: that run must not inherit its attempt number.
  EngineState s;
  apply(s, TimerCreated{spec("a")});
  apply(s, RunRetrying{"a", "old", 2, kDue});
  apply(s, RunDue{"a", "new", kDue});
  EXPECT_EQ(s.timers.at("a").pending_retries.size(), 1u);  // not started yet
  apply(s, RunStarted{"a", "new", kStart, 1});
  EXPECT_TRUE(s.timers.at("a").pending_retries.empty());
  // The retry's own start keeps it.
  apply(s, RunRetrying{"a", "new", 2, kDue});
  apply(s, RunStarted{"a", "new", kStart, 2});
  EXPECT_EQ(s.timers.at("a").pending_retries, (std::vector{PendingRetry{"new", kDue, 2}}));
}

TEST(OpenRebuiltTest, EveryTimerIsOrphanedWithoutQueuedFires) {
  EngineState s;
  const Instant t = at("2026-03-03T01:30:00Z");
  for (const char* id : {"a", "b", "c"}) apply(s, TimerCreated{spec(id)});
  apply(s, RunDead{"a", "r", t});
  apply(s, TimerCancelled{"b", t});
  apply(s, RunRetrying{"c", "r", 2, t});
  s.at("a").next_run = t;
  s.at("a").fn_name = "job";
  open_rebuilt(s);
  for (const char* id : {"a", "c"}) EXPECT_EQ(s.timers.at(id).state, TimerState::kOrphaned) << id;
  EXPECT_EQ(s.timers.at("b").state, TimerState::kCancelled);  // an operator's decision outlives the restart
  EXPECT_FALSE(s.timers.at("a").next_run);
  EXPECT_FALSE(s.timers.at("a").fn_name);
  EXPECT_EQ(s.timers.at("c").pending_retries.size(), 1u);  // kept, not queued again
}

}  // namespace
}  // namespace vesk
