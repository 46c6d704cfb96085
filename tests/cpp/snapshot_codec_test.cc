/*
 * Tests encode_snapshot and decode_snapshot, which write an EngineState together with an AOF
 * offset and a creation time as indented JSON, and read it back. kExample pins the exact text for
 * the one-timer table that example_table builds. Later tests cover null fields, holds, extra runs
 * kept in more_ maps, what the reader tolerates, and the error messages for bad input. Round trips
 * are judged with same_durable_content, so state that is never written, such as fn_name, does not
 * count.
 */
#include "storage/snapshot_codec.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vesk {
namespace {

using testing::at;

// The expected text uses two-space indents and a fixed key order, and ends with a newline.
// Timestamps show their fraction in groups of three digits, as needed: .0012 becomes .001200, 250
// ms becomes .250, and whole seconds have no fraction. A default RetryPolicy is written as three
// attempts with exponential backoff from 30 to 3600 seconds.
constexpr const char* kExample = R"({
  "v": 1,
  "format_version": 1,
  "engine_version": "0.1.1",
  "created_at": "2026-03-03T09:00:00.123456789Z",
  "last_aof_offset": 0,
  "specs": {
    "nightly-report": {
      "id": "nightly-report",
      "schedule": {
        "kind": "cron",
        "expr": "30 2 * * *"
      },
      "retry": {
        "max_attempts": 3,
        "backoff": {
          "kind": "exponential",
          "base_seconds": 30,
          "max_seconds": 3600
        }
      },
      "timezone": "Europe/Paris",
      "created_at": "2026-03-02T08:59:59.001200Z"
    }
  },
  "states": {
    "nightly-report": "Scheduled"
  },
  "last_runs": {
    "nightly-report": {
      "run_id": "run_01HZY3K1M8V2Q5T7W9X0B4C6D8",
      "finished_at": "2026-03-03T01:30:04.250Z",
      "duration_ms": 4249,
      "status": "OK"
    }
  },
  "next_runs": {
    "nightly-report": "2026-03-04T01:30:00Z"
  },
  "retries_7d": {},
  "pending_retries": {}
}
)";

// at() creates the entry for an id on first use. Retries, pending retries and open runs are left
// empty, which is why those maps are written as {}.
EngineState example_table() {
  EngineState t;
  t.at("nightly-report").spec = TimerSpec{"nightly-report", CronSchedule{"30 2 * * *"}, RetryPolicy{}, "Europe/Paris",
                                        at("2026-03-02T08:59:59.001200Z")};
  t.at("nightly-report").state = TimerState::kScheduled;
  t.at("nightly-report").last_run =
      LastRunInfo{"run_01HZY3K1M8V2Q5T7W9X0B4C6D8", at("2026-03-03T01:30:04.250Z"), 4249, "OK"};
  t.at("nightly-report").next_run = at("2026-03-04T01:30:00Z");
  return t;
}

TEST(SnapshotTextTest, PrettyLayout) {
  EXPECT_EQ(encode_snapshot(example_table(), 0, at("2026-03-03T09:00:00.123456789Z")), kExample);
}

// An empty table still writes all six maps, as {}, and pending_retries is the last key, with no
// holds or more_ keys after it.
TEST(SnapshotTextTest, EmptyTableWritesEmptyMaps) {
  const std::string text = encode_snapshot(EngineState{}, 0, at("2026-03-03T09:00:00Z"));
  EXPECT_NE(text.find("\"specs\": {},\n  \"states\": {},\n  \"last_runs\": {},\n  \"next_runs\": {},\n"
                      "  \"retries_7d\": {},\n  \"pending_retries\": {}\n}\n"),
            std::string::npos)
      << text;
}

TEST(SnapshotTextTest, ReadsBackEveryMap) {
  EngineState t = example_table();
  t.at("b").state = TimerState::kRetrying;
  // A missing duration_ms is written as null rather than left out.
  t.at("b").last_run = LastRunInfo{"r", at("2026-03-03T01:30:04Z"), std::nullopt, "FAILED: x"};
  // The largest 32-bit count must survive the round trip.
  t.at("b").retries_7d = 4294967295u;
  t.at("b").pending_retries = {PendingRetry{"r", at("2026-03-03T01:31:04Z"), 2}};
  t.at("b").fn_name = "never stored";
  t.at("b").open_runs = {OpenRun{"r", at("2026-03-03T01:30:00Z"), 2, true, at("2026-03-03T01:30:04Z")}};
  // A run that has not failed is written with failed_at set to null.
  t.at("c").open_runs = {OpenRun{"q", at("2026-03-03T01:30:00Z"), 1, false, std::nullopt}};
  t.at("c").hold = TimerState::kPaused;
  t.at("b").hold = TimerState::kCancelled;
  const std::string text = encode_snapshot(t, 1234, at("2026-03-03T09:00:00Z"));
  EXPECT_NE(text.find("\"duration_ms\": null"), std::string::npos);
  EXPECT_NE(text.find("\"failed_at\": null"), std::string::npos);
  // Holds are written in id order, b before c, even though c's hold was set first.
  EXPECT_NE(text.find("\"holds\": {\n    \"b\": \"Cancelled\",\n    \"c\": \"Paused\"\n  }"), std::string::npos) << text;
  const auto record = decode_snapshot(text);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->last_aof_offset, 1234u);
  EXPECT_TRUE(record->table.same_durable_content(t));
  // fn_name is not part of the snapshot, so it comes back empty.
  EXPECT_FALSE(record->table.timers.at("b").fn_name);
  EXPECT_EQ(text.find("more_"), std::string::npos);  // one run per timer: written as it always was
}

TEST(SnapshotTextTest, OverlappingRunsOfATimerReadBackInOrder) {
  EngineState t = example_table();
  // More than one open run for a timer sends the first one to open_runs and the rest to a
  // more_open_runs array.
  t.at("b").open_runs = {OpenRun{"r1", at("2026-03-03T01:30:00Z"), 2, true, std::nullopt},
                         OpenRun{"r2", at("2026-03-03T01:30:01Z"), 1, false, std::nullopt},
                         OpenRun{"r3", at("2026-03-03T01:30:02Z"), 1, true, at("2026-03-03T01:30:04Z")}};
  t.at("b").pending_retries = {PendingRetry{"r0", at("2026-03-03T01:31:04Z"), 2},
                               PendingRetry{"r1", at("2026-03-03T01:32:04Z"), 3}};
  t.at("c").open_runs = {OpenRun{"q", at("2026-03-03T01:30:00Z"), 1, false, std::nullopt}};
  const std::string text = encode_snapshot(t, 0, at("2026-03-03T09:00:00Z"));
  EXPECT_NE(text.find("\"more_open_runs\": {\n    \"b\": ["), std::string::npos) << text;
  const auto record = decode_snapshot(text);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_TRUE(record->table.same_durable_content(t));

  // Whichever map comes first, the first run stays first.
  const auto reordered = decode_snapshot(R"({"v":1,"format_version":1,"engine_version":"x",
    "created_at":"2026-03-03T09:00:00Z","last_aof_offset":0,"specs":{},"states":{},"last_runs":{},"next_runs":{},
    "retries_7d":{},"more_pending_retries":{"a":[{"run_id":"r2","next_retry_at":"2026-03-03T09:00:00Z","attempt":2}]},
    "pending_retries":{"a":{"run_id":"r1","next_retry_at":"2026-03-03T09:00:00Z","attempt":3}}})");
  ASSERT_TRUE(reordered) << reordered.error().message;
  const auto& retries = reordered->table.timers.at("a").pending_retries;
  // The entry from pending_retries goes first even though more_pending_retries comes earlier in
  // the text.
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].run_id, "r1");
  EXPECT_EQ(retries[1].run_id, "r2");
}

TEST(SnapshotTextTest, LenientWhereAllowed) {
  // duration_ms may be absent; a repeated id keeps the later value; versions come back as read.
  const auto record = decode_snapshot(R"( {"v":2,"format_version":3,"engine_version":"9","created_at":"2026-03-03T09:00:00Z",
    "last_aof_offset":7,"specs":{},"states":{"a":"Dead","a":"Paused"},
    "last_runs":{"a":{"status":"DEAD","finished_at":"2026-03-03T09:00:00Z","run_id":"r"}},
    "next_runs":{},"retries_7d":{},"pending_retries":{},"future":true}
  )");
  // The unknown top-level key "future" is ignored, and the fields of a last_runs entry may come in
  // any order.
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->v, 2);
  EXPECT_EQ(record->format_version, 3);
  EXPECT_EQ(record->table.timers.at("a").state, TimerState::kPaused);
  EXPECT_EQ(record->table.timers.at("a").last_run->duration_ms, std::nullopt);
}

TEST(SnapshotTextTest, Faults) {
  const std::string full = kExample;
  struct Case {
    std::string text;
    const char* message_start;
  };
  // The cases are an extra brace after a complete document, a document cut in half, a missing
  // field, a state name in the wrong case, and a pending retry without next_retry_at.
  const Case cases[] = {
      {full + "}", "trailing characters"},
      {full.substr(0, full.size() / 2), "EOF while parsing"},
      {R"({"v":1})", "missing field `format_version`"},
      {R"({"v":1,"format_version":1,"engine_version":"x","created_at":"2026-03-03T09:00:00Z","last_aof_offset":0,)"
       R"("specs":{},"states":{"a":"scheduled"},"last_runs":{},"next_runs":{},"retries_7d":{},"pending_retries":{}})",
       "unknown variant `scheduled`, expected one of `Scheduled`, `Running`, `Retrying`, `Dead`, `Orphaned`, "
       "`Paused`, `Cancelled`"},
      {R"({"v":1,"format_version":1,"engine_version":"x","created_at":"2026-03-03T09:00:00Z","last_aof_offset":0,)"
       R"("specs":{},"states":{},"last_runs":{},"next_runs":{},"retries_7d":{},"pending_retries":{"a":{"run_id":"r","attempt":1}}})",
       "missing field `next_retry_at`"},
  };
  for (const Case& c : cases) {
    const auto record = decode_snapshot(c.text);
    ASSERT_FALSE(record) << c.text;
    // Only the start of the message is compared, so any position details after it may vary.
    EXPECT_TRUE(record.error().message.starts_with(c.message_start)) << record.error().message;
  }
}

}  // namespace
}  // namespace vesk
