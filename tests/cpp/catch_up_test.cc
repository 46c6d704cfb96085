/*
 * Drives plan_catch_up through a table of cases, each fixing a schedule, a retry limit, an
 * optional catch-up window and the timer's recorded state, then compares the returned events and
 * due entries with the expected ones. Every case shares one timer id "t", one creation instant a
 * day before opening and one retry policy with exponential backoff starting at 30 seconds. The
 * clock is frozen at kOpened and kNow, one second apart, so every expected instant can be worked
 * out by hand from these constants.
 */
#include "engine/catch_up.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vesk {
namespace {

using testing::at;

// The engine opened at 10:00:00 and the function is registered a second
// later; the timer was created a day before.
const Instant kOpened = at("2026-03-02T10:00:00Z");
// kNow is also the base for a fire that can't be kept: an After timer whose 03:10 fire falls
// before the window is expected at 10:10:01, which is kNow plus its 600 seconds.
const Instant kNow = at("2026-03-02T10:00:01Z");
// Timers that never ran count from here, so the hourly timer with an empty record is expected at
// this instant plus one hour.
const Instant kCreated = at("2026-03-01T10:00:00Z");
// The reason every interrupted run is expected to fail with, built once so all the cases can reuse
// it.
const std::string kInterrupted(kInterruptedError);

// One row of the table: the timer's schedule and retry limit, and its window in seconds, where
// nullopt keeps old work in. It also holds the expected events and due entries, each compared in
// order.
struct CatchUpCase {
  const char* name;
  Schedule schedule;
  std::uint32_t max_attempts;
  std::optional<std::uint64_t> window_seconds;
  TimerRecord record;  // the table's facts about the timer (its spec is filled in)
  std::vector<Event> events;
  std::vector<DueEntry> entries;
};

// Hourly interval used by most cases; a regular fire counted from kNow lands at 11:00:01.
const Schedule kHourly = EverySchedule{3600};

// A completed last run that finished at the given instant; 09:30 plus the hour gives the 10:30
// expected in EveryKeepsItsIntervalAcrossTheRestart.
LastRunInfo ran(const char* finished) { return LastRunInfo{"r0", at(finished), 5, "OK"}; }

TimerRecord open_runs(std::vector<OpenRun> runs, std::vector<PendingRetry> retries = {}) {
  TimerRecord record;
  record.open_runs = std::move(runs);
  record.pending_retries = std::move(retries);
  return record;
}
TimerRecord open_run(OpenRun run) { return open_runs({std::move(run)}); }

TimerRecord last_run(const char* finished) {
  TimerRecord record;
  record.last_run = ran(finished);
  return record;
}

// A record whose last run failed at 09:00 and left a retry of r1 at the given instant and attempt;
// with no window the retry keeps its instant even when it has already passed.
TimerRecord pending(const char* next_retry_at, std::uint32_t attempt) {
  TimerRecord record;
  record.last_run = LastRunInfo{"r1", at("2026-03-02T09:00:00Z"), std::nullopt, "FAILED: e"};
  record.pending_retries = {PendingRetry{"r1", at(next_retry_at), attempt}};
  return record;
}

// Expected entry for a regular fire: no run id and attempt 1.
DueEntry regular(const char* due) { return DueEntry{"t", std::nullopt, at(due), 1}; }
DueEntry retry(const char* due, std::uint32_t attempt) { return DueEntry{"t", "r1", at(due), attempt}; }
// A run queued again beside the one that carries the regular fire.
DueEntry beside(const char* run_id, Instant due, std::uint32_t attempt) {
  // The trailing true marks an extra entry; in each case the first recovered run is expected
  // without it.
  return DueEntry{"t", run_id, due, attempt, true};
}

// One minute before opening; used as the due instant of runs left open by the stop and of one-shot
// At timers.
const Instant kDue = at("2026-03-02T09:59:00Z");

class CatchUpTest : public ::testing::TestWithParam<CatchUpCase> {};

// Window arithmetic used below: kOpened 10:00:00 minus six hours puts the start at 04:00:00, an
// instant equal to it is kept and one second earlier is dropped. An hourly timer last run at 02:00
// has a 03:00 fire before the window, so 04:00 is the first fire kept. A 7-hour timer from
// 00:20:00.5 keeps 07:20:00.5 with its fraction.
INSTANTIATE_TEST_SUITE_P(
    Plans, CatchUpTest,
    ::testing::Values(
        // ---- A run that the stop cut short.
        CatchUpCase{"InterruptedRunsAgainAsTheNextAttempt", kHourly, 3, std::nullopt,
                    open_run({"r1", kDue, 1, true, std::nullopt}),
                    {RunFailed{"t", "r1", kNow, kInterrupted, 1}, RunRetrying{"t", "r1", 2, kNow}},
                    {DueEntry{"t", "r1", kNow, 2}}},
        CatchUpCase{"InterruptedLastAttemptIsDeadAndRepeatingTimerGoesOn", kHourly, 3, std::nullopt,
                    open_run({"r1", kDue, 3, true, std::nullopt}),
                    {RunFailed{"t", "r1", kNow, kInterrupted, 3}, RunDead{"t", "r1", kNow}},
                    {regular("2026-03-02T11:00:01Z")}},
        CatchUpCase{"InterruptedOneShotWithoutRetriesIsDead", AtSchedule{kDue}, 1, std::nullopt,
                    open_run({"r1", kDue, 1, true, std::nullopt}),
                    {RunFailed{"t", "r1", kNow, kInterrupted, 1}, RunDead{"t", "r1", kNow}}, {}},
        CatchUpCase{"DueButNeverStartedRunsTheSameAttempt", kHourly, 3, std::nullopt,
                    open_run({"r1", kDue, 2, false, std::nullopt}), {}, {DueEntry{"t", "r1", kDue, 2}}},
        CatchUpCase{"FailureWithoutDecisionGetsItsBackoff", kHourly, 3, std::nullopt,
                    open_run({"r1", kDue, 1, true, at("2026-03-02T09:59:50Z")}),
                    {RunRetrying{"t", "r1", 2, at("2026-03-02T10:00:20Z")}}, {retry("2026-03-02T10:00:20Z", 2)}},
        CatchUpCase{"FailureWithoutDecisionOnLastAttemptIsDead", AtSchedule{kDue}, 2, std::nullopt,
                    open_run({"r1", kDue, 2, true, at("2026-03-02T09:59:50Z")}), {RunDead{"t", "r1", kNow}}, {}},
        // ---- A retry that was pending.
        CatchUpCase{"PendingRetryKeepsItsInstant", kHourly, 3, std::nullopt, pending("2026-03-02T10:05:00Z", 2),
                    {}, {retry("2026-03-02T10:05:00Z", 2)}},
        CatchUpCase{"PassedRetryIsDueAtOnce", kHourly, 3, std::nullopt, pending("2026-03-02T09:10:00Z", 3), {},
                    {retry("2026-03-02T09:10:00Z", 3)}},
        // ---- Runs that overlapped: each is recovered; the first queued
        // again carries the regular fire.
        CatchUpCase{"TriggeredRunWaitingBesideAnInterruptedOne", kHourly, 3, std::nullopt,
                    open_runs({{"r1", kDue, 1, true, std::nullopt}, {"r2", kDue, 1, false, std::nullopt}}),
                    {RunFailed{"t", "r1", kNow, kInterrupted, 1}, RunRetrying{"t", "r1", 2, kNow}},
                    {DueEntry{"t", "r1", kNow, 2}, beside("r2", kDue, 1)}},
        CatchUpCase{"NeverCalledRunGetsItsAttemptWhenTheOtherDies", kHourly, 1, std::nullopt,
                    open_runs({{"r1", kDue, 1, true, std::nullopt}, {"r2", kDue, 1, false, std::nullopt}}),
                    {RunFailed{"t", "r1", kNow, kInterrupted, 1}, RunDead{"t", "r1", kNow}},
                    {DueEntry{"t", "r2", kDue, 1}}},
        CatchUpCase{"TwoInterruptedRuns", kHourly, 3, std::nullopt,
                    open_runs({{"r1", kDue, 1, true, std::nullopt}, {"r2", kNow, 2, true, std::nullopt}}),
                    {RunFailed{"t", "r1", kNow, kInterrupted, 1}, RunRetrying{"t", "r1", 2, kNow},
                     RunFailed{"t", "r2", kNow, kInterrupted, 2}, RunRetrying{"t", "r2", 3, kNow}},
                    {DueEntry{"t", "r1", kNow, 2}, beside("r2", kNow, 3)}},
        CatchUpCase{"PendingRetryBesideAnInterruptedRun", kHourly, 3, std::nullopt,
                    open_runs({{"r2", kDue, 1, true, std::nullopt}},
                              {PendingRetry{"r1", at("2026-03-02T10:05:00Z"), 2}}),
                    {RunFailed{"t", "r2", kNow, kInterrupted, 1}, RunRetrying{"t", "r2", 2, kNow}},
                    {DueEntry{"t", "r2", kNow, 2}, beside("r1", at("2026-03-02T10:05:00Z"), 2)}},
        CatchUpCase{"BothRunsDeadLeaveTheRegularFire", kHourly, 1, std::nullopt,
                    open_runs({{"r1", kDue, 1, true, std::nullopt}, {"r2", kDue, 1, true, std::nullopt}}),
                    {RunFailed{"t", "r1", kNow, kInterrupted, 1}, RunDead{"t", "r1", kNow},
                     RunFailed{"t", "r2", kNow, kInterrupted, 1}, RunDead{"t", "r2", kNow}},
                    {regular("2026-03-02T11:00:01Z")}},
        // ---- Regular fires.
        CatchUpCase{"EveryKeepsItsIntervalAcrossTheRestart", kHourly, 3, std::nullopt,
                    last_run("2026-03-02T09:30:00Z"), {}, {regular("2026-03-02T10:30:00Z")}},
        CatchUpCase{"EveryMissedIntervalFiresAtOnce", kHourly, 3, std::nullopt, last_run("2026-03-02T07:00:00Z"), {},
                    {regular("2026-03-02T08:00:00Z")}},
        CatchUpCase{"EveryThatNeverRanCountsFromCreation", kHourly, 3, std::nullopt, TimerRecord{}, {},
                    {regular("2026-03-01T11:00:00Z")}},
        CatchUpCase{"CronMissedOccurrencesFireOnce", CronSchedule{"0 * * * *"}, 3, std::nullopt,
                    last_run("2026-03-02T06:00:05Z"), {}, {regular("2026-03-02T07:00:00Z")}},
        CatchUpCase{"CronWithNothingMissedWaitsForTheNext", CronSchedule{"30 * * * *"}, 3, std::nullopt,
                    last_run("2026-03-02T09:30:05Z"), {}, {regular("2026-03-02T10:30:00Z")}},
        CatchUpCase{"AtPassedWhileDownFires", AtSchedule{kDue}, 3, std::nullopt, TimerRecord{}, {},
                    {DueEntry{"t", std::nullopt, kDue, 1}}},
        CatchUpCase{"AtThatRanNeverRunsAgain", AtSchedule{kDue}, 3, std::nullopt, last_run("2026-03-02T09:59:01Z"),
                    {}, {}},
        CatchUpCase{"AtThatDiedNeverRunsAgain", AtSchedule{kDue}, 3, std::nullopt,
                    [] {
                      // Like a successful last run, a dead one leaves this At timer with no entry.
                      TimerRecord record;
                      record.last_run = LastRunInfo{"r1", at("2026-03-02T09:59:30Z"), std::nullopt, "DEAD"};
                      return record;
                    }(),
                    {}, {}},
        CatchUpCase{"AfterPassedWhileDownFires", AfterSchedule{600, at("2026-03-02T09:40:00Z")}, 3, std::nullopt,
                    TimerRecord{}, {}, {regular("2026-03-02T09:50:00Z")}},
        CatchUpCase{"AfterStillAheadWaits", AfterSchedule{3600, at("2026-03-02T09:40:00Z")}, 3, std::nullopt,
                    TimerRecord{}, {}, {regular("2026-03-02T10:40:00Z")}},
        // ---- A window of six hours before the engine opened (04:00). Work
        // older than that is left as a timer without catch_up leaves it.
        CatchUpCase{"WindowKeepsAnAtInside", AtSchedule{at("2026-03-02T05:00:00Z")}, 3, 6 * 3600, TimerRecord{},
                    {}, {regular("2026-03-02T05:00:00Z")}},
        CatchUpCase{"WindowStartIsInside", AtSchedule{at("2026-03-02T04:00:00Z")}, 3, 6 * 3600, TimerRecord{}, {},
                    {regular("2026-03-02T04:00:00Z")}},
        CatchUpCase{"WindowDropsAnOlderAt", AtSchedule{at("2026-03-02T03:59:59Z")}, 3, 6 * 3600, TimerRecord{}, {},
                    {}},
        CatchUpCase{"WindowAfterTooOldCountsFromNow", AfterSchedule{600, at("2026-03-02T03:00:00Z")}, 3, 6 * 3600,
                    TimerRecord{}, {}, {regular("2026-03-02T10:10:01Z")}},
        CatchUpCase{"WindowCronTakesTheFirstOccurrenceInside", CronSchedule{"30 * * * *"}, 3, 6 * 3600,
                    last_run("2026-02-27T00:00:00Z"), {}, {regular("2026-03-02T04:30:00Z")}},
        CatchUpCase{"WindowEveryTakesTheFirstFireInside", kHourly, 3, 6 * 3600, last_run("2026-03-02T02:00:00Z"),
                    {}, {regular("2026-03-02T04:00:00Z")}},
        CatchUpCase{"WindowEveryCountsFromTheLastRunsEnd", EverySchedule{7 * 3600}, 3, 6 * 3600,
                    last_run("2026-03-02T00:20:00.5Z"), {}, {regular("2026-03-02T07:20:00.5Z")}},
        CatchUpCase{"WindowEveryFirstFireInsideStillAhead", EverySchedule{20 * 3600}, 3, 6 * 3600,
                    last_run("2026-03-01T03:00:00Z"), {}, {regular("2026-03-02T19:00:00Z")}},
        CatchUpCase{"WindowDropsAnOldRetry", kHourly, 3, 6 * 3600, pending("2026-03-02T02:00:00Z", 2), {},
                    {regular("2026-03-02T11:00:01Z")}},
        CatchUpCase{"WindowDropsAnOldRetryOfAnAfter", AfterSchedule{600, at("2026-03-02T01:00:00Z")}, 3, 60,
                    pending("2026-03-02T02:00:00Z", 2), {}, {regular("2026-03-02T10:10:01Z")}},
        CatchUpCase{"WindowDropsAnOldInterruptedRun", kHourly, 3, 6 * 3600,
                    [] {
                      // The open run was due at 12:00 the previous day, earlier than the 04:00
                      // window start, so it yields no event and no entry. The regular fire is then
                      // expected at kNow plus an hour, 11:00:01, not at the last run's 09:15 plus
                      // an hour.
                      TimerRecord record = last_run("2026-03-02T09:15:00Z");
                      record.open_runs = {OpenRun{"r1", at("2026-03-01T12:00:00Z"), 1, true, std::nullopt}};
                      return record;
                    }(),
                    {}, {regular("2026-03-02T11:00:01Z")}},
        CatchUpCase{"WindowKeepsTheRunInsideAndDropsTheOlder", kHourly, 3, 6 * 3600,
                    open_runs({{"r1", at("2026-03-01T12:00:00Z"), 1, true, std::nullopt},
                               {"r2", kDue, 1, false, std::nullopt}}),
                    {}, {DueEntry{"t", "r2", kDue, 1}}},
        CatchUpCase{"WindowReachingBeforeYearZeroIsNoLimit", AtSchedule{at("2026-03-01T12:00:00Z")}, 3,
                    UINT64_MAX, TimerRecord{}, {}, {regular("2026-03-01T12:00:00Z")}}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds the same spec for every row from its schedule, retry limit and window, then compares
// whole vectors, so both order and count matter.
TEST_P(CatchUpTest, Plan) {
  const CatchUpCase& c = GetParam();
  // An attempt-1 failure at 09:59:50 plus the 30-second first backoff gives the attempt-2 retry at
  // 10:00:20 expected in FailureWithoutDecisionGetsItsBackoff.
  TimerSpec spec{"t", c.schedule, RetryPolicy{c.max_attempts, ExponentialBackoff{30, 3600}}, "UTC", kCreated,
                 CatchUp{c.window_seconds}};
  // Windows are measured back from kOpened, while interrupted runs are failed and retried at kNow.
  const CatchUpPlan plan = plan_catch_up(spec, c.record, kNow, kOpened);
  EXPECT_EQ(plan.events, c.events);
  EXPECT_EQ(plan.entries, c.entries);
}

}  // namespace
}  // namespace vesk
