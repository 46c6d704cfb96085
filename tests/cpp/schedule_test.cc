/*
 * Tests next_fire for each Schedule kind (cron, every, at and after), how it handles sums that
 * overflow, bad zones and bad cron text, TimerSpec equality, is_repeating, and cron_occurrences
 * series. The helper next turns each result into a single string, either RFC 3339 text or "error:
 * " followed by the message. That lets each expectation be one string compare. The expectations
 * show "none" wherever there is no next fire.
 */
#include "timer/schedule.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vesk {
namespace {

using testing::at;
using testing::text_of;

// The zone defaults to UTC, so most cases test only the schedule arithmetic.
std::string next(const Schedule& schedule, const char* now, const char* zone = "UTC") {
  const auto result = next_fire(schedule, at(now), zone);
  return result ? text_of(*result) : "error: " + result.error().message();
}

TEST(NextFireTest, EachKind) {
  const char* now = "2026-03-02T10:07:30.5Z";
  EXPECT_EQ(next(CronSchedule{"*/15 * * * *"}, now), "2026-03-02T10:15:00Z");
  // Paris is UTC+1 in January. At 12:00Z (13:00 local), 09:00 on the 10th has passed, so the next
  // fire is 09:00 local on the 11th, which is 08:00Z.
  EXPECT_EQ(next(CronSchedule{"0 9 * * *"}, "2026-01-10T12:00:00Z", "Europe/Paris"), "2026-01-11T08:00:00Z");
  // February 30 never occurs, so a valid cron text can still have no fire.
  EXPECT_EQ(next(CronSchedule{"0 0 30 2 *"}, now), "none");
  // Every adds its seconds to now and keeps the fraction: 10:07:30.5 + 60 s gives 10:08:30.500.
  EXPECT_EQ(next(EverySchedule{60}, now), "2026-03-02T10:08:30.500Z");
  // An interval of zero fires at now itself.
  EXPECT_EQ(next(EverySchedule{0}, now), "2026-03-02T10:07:30.500Z");
  // An at time equal to now has no fire. One nanosecond later does fire, so the time must be
  // strictly after now.
  EXPECT_EQ(next(AtSchedule{at("2026-03-02T10:07:30.5Z")}, now), "none");
  EXPECT_EQ(next(AtSchedule{at("2026-03-02T10:07:30.500000001Z")}, now), "2026-03-02T10:07:30.500000001Z");
  EXPECT_EQ(next(AtSchedule{at("2020-01-01T00:00:00Z")}, now), "none");
  // 10:07:00.5 + 30 s lands exactly on now, so there is no fire. With 31 s it lands one second
  // later.
  EXPECT_EQ(next(AfterSchedule{30, at("2026-03-02T10:07:00.5Z")}, now), "none");
  EXPECT_EQ(next(AfterSchedule{31, at("2026-03-02T10:07:00.5Z")}, now), "2026-03-02T10:07:31.500Z");
}

// Each sum here overflows, and the result is no fire rather than an error or a wrapped time.
TEST(NextFireTest, SumsBeyondTheRepresentableRangeHaveNoFire) {
  const char* now = "2026-03-02T10:07:30Z";
  EXPECT_EQ(next(EverySchedule{9'223'372'036'854'776ull}, now), "none");
  EXPECT_EQ(next(EverySchedule{UINT64_MAX}, now), "none");
  EXPECT_EQ(next(AfterSchedule{UINT64_MAX, at(now)}, now), "none");
}

// The zone is rejected before the schedule is looked at, even for broken cron text, and zone names
// are case-sensitive: "utc" fails where "UTC" works.
TEST(NextFireTest, ZoneIsCheckedFirstForEveryKind) {
  const char* now = "2026-03-02T10:07:30Z";
  const Schedule schedules[] = {CronSchedule{"not cron"}, EverySchedule{5}, AtSchedule{at("2027-01-01T00:00:00Z")},
                                AfterSchedule{5, at(now)}};
  for (const Schedule& schedule : schedules) {
    EXPECT_EQ(next(schedule, now, "utc"), "error: invalid timezone: utc");
    EXPECT_EQ(next(schedule, now, "europe/paris"), "error: invalid timezone: europe/paris");
  }
}

TEST(NextFireTest, InvalidCronText) {
  // A six-field text, a macro, an empty text and this five-field text all give kInvalidCron with
  // the same fixed message.
  for (const char* expr : {"0 */5 * * * *", "@daily", "", "0 9 * * 0"}) {
    const auto result = next_fire(CronSchedule{expr}, at("2026-03-02T10:07:30Z"), "UTC");
    ASSERT_FALSE(result) << expr;
    EXPECT_EQ(result.error().kind(), ErrorKind::kInvalidCron);
    EXPECT_EQ(result.error().message(), "invalid cron expression: Invalid expression: Invalid cron expression.");
  }
}

TEST(TimerSpecTest, EqualOnlyWhenEveryFieldIs) {
  const TimerSpec base{"nightly", CronSchedule{"30 2 * * *"}, RetryPolicy{}, "Europe/Paris",
                       at("2026-03-02T08:59:59.0012Z")};
  EXPECT_EQ(base, base);
  // Copies base and applies one mutation, so each EXPECT_NE isolates a single field.
  auto changed = [&](auto mutate) {
    TimerSpec copy = base;
    mutate(copy);
    return copy;
  };
  EXPECT_NE(base, changed([](TimerSpec& s) { s.id = "daily"; }));
  EXPECT_NE(base, changed([](TimerSpec& s) { s.schedule = CronSchedule{"30 3 * * *"}; }));
  EXPECT_NE(base, changed([](TimerSpec& s) { s.schedule = EverySchedule{60}; }));
  EXPECT_NE(base, changed([](TimerSpec& s) { s.retry.max_attempts = 4; }));
  // Changing only max_seconds, or only the backoff alternative, is enough to make specs unequal.
  EXPECT_NE(base, changed([](TimerSpec& s) { s.retry.backoff = ExponentialBackoff{30, 3601}; }));
  EXPECT_NE(base, changed([](TimerSpec& s) { s.retry.backoff = LinearBackoff{30, 0, 3600}; }));
  EXPECT_NE(base, changed([](TimerSpec& s) { s.timezone = "UTC"; }));
  // Equality reaches down to the nanoseconds of created_at.
  EXPECT_NE(base, changed([](TimerSpec& s) { s.created_at.nanos += 1; }));
  EXPECT_NE((AfterSchedule{5, at("2026-03-02T08:00:00Z")}), (AfterSchedule{5, at("2026-03-02T08:00:01Z")}));
  // Cron and every repeat, while at and after fire once. Default-constructed values are enough
  // because only the alternative matters.
  EXPECT_TRUE(is_repeating(CronSchedule{}));
  EXPECT_TRUE(is_repeating(EverySchedule{}));
  EXPECT_FALSE(is_repeating(AtSchedule{}));
  EXPECT_FALSE(is_repeating(AfterSchedule{}));
}

}  // namespace
TEST(CronOccurrencesTest, SeriesAndErrors) {
  const auto texts = [](const Result<std::vector<Instant>>& found) {
    std::string out;
    for (const Instant& at : *found) out += format_rfc3339(at) + " ";
    return out;
  };
  // Occurrences are strictly after the start: starting at 10:20, the first one is 10:40.
  auto found = cron_occurrences("*/20 * * * *", "UTC", at("2026-03-02T10:20:00Z"), 3);
  ASSERT_TRUE(found);
  EXPECT_EQ(texts(found), "2026-03-02T10:40:00Z 2026-03-02T11:00:00Z 2026-03-02T11:20:00Z ");
  // On the 28th Berlin is UTC+1, so 02:30 local is 01:30Z. On the 30th it is UTC+2, so 02:30 local
  // is 00:30Z.
  found = cron_occurrences("30 2 * * *", "Europe/Berlin", at("2026-03-28T00:00:00Z"), 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(texts(found), "2026-03-28T01:30:00Z 2026-03-30T00:30:00Z ");  // 02:30 skipped on the 29th
  // An impossible date is still a success, with an empty list.
  found = cron_occurrences("0 0 30 2 *", "UTC", at("2026-01-01T00:00:00Z"), 4);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // With both inputs bad, the zone error wins.
  EXPECT_EQ(cron_occurrences("nope", "Mars/Base", at("2026-01-01T00:00:00Z"), 1).error().message(),
            "invalid timezone: Mars/Base");
  EXPECT_EQ(cron_occurrences("nope", "UTC", at("2026-01-01T00:00:00Z"), 1).error().message(),
            "invalid cron expression: Invalid expression: Invalid cron expression.");
}

}  // namespace vesk
