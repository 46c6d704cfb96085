/*
 * Checks the JSON form of TimerStatus. A status with every member set, in each state, and one
 * holding only its id must compare equal after being written as text and parsed again. A valid
 * status with one member dropped, or set to a value of the wrong kind or range, must be refused by
 * status_from_json, as must values that are not objects.
 */
#include "table/timer_status.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Sets every member, some at their edges: an id with quotes that the text must escape, a
// sub-second part in each Instant, and retries_last_7d at the largest 32-bit value.
TimerStatus full_status() {
  TimerStatus status;
  status.id = "nightly \"report\"";
  status.state = TimerState::kRetrying;
  status.fn_name = "report";
  status.last_run_at = Instant{1'772'441'999, 1'200'000};
  status.last_duration_ms = 1234;
  status.last_status = "FAILED: boom";
  status.next_run_at = Instant{1'772'442'000, 7};
  status.retries_last_7d = UINT32_MAX;
  return status;
}

TEST(TimerStatusJsonTest, ReadsBackWhatItWrites) {
  std::vector<TimerStatus> statuses;
  // Each index of kTimerStateNames is cast to TimerState, so every state is written and read back
  // once.
  for (std::size_t state = 0; state < kTimerStateNames.size(); ++state) {
    TimerStatus status = full_status();
    status.state = static_cast<TimerState>(state);
    statuses.push_back(status);
  }
  TimerStatus bare;  // every optional member absent
  bare.id = "t";
  statuses.push_back(bare);
  for (const TimerStatus& status : statuses) {
    SCOPED_TRACE(json::to_string(to_json(status)));
    // Through the text, as it travels over the control channel.
    const auto text = json::to_string(to_json(status));
    const auto value = json::parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(status_from_json(*value), status);
  }
}

TEST(TimerStatusJsonTest, RejectsValuesThatAreNoStatus) {
  const json::Value good = to_json(full_status());
  ASSERT_TRUE(status_from_json(good));
  struct Case {
    const char* member;
    json::Value value;  // null with `remove`: the member is dropped
    bool remove = false;
  };
  const Case cases[] = {
      {"id", {}, true},
      {"id", json::Value()},
      {"state", json::Value("scheduled")},  // the variant name, not the Python text
      {"state", json::Value("Sleeping")},
      {"state", {}, true},
      {"fn_name", json::Value(1)},
      {"fn_name", {}, true},
      {"last_run_at", json::Value("yesterday")},
      {"last_run_at", {}, true},
      {"last_duration_ms", json::Value(-1)},
      {"last_duration_ms", json::Value(1.5)},
      {"last_status", json::Value(false)},
      {"next_run_at", json::Value(0)},
      {"retries_last_7d", json::Value()},
      {"retries_last_7d", json::Value(std::uint64_t{UINT32_MAX} + 1)},
  };
  for (const Case& c : cases) {
    json::Value changed = good;
    auto& object = changed.as<json::Object>();
    if (c.remove) {
      object.erase(c.member);
    } else {
      // A case without `remove` stores its value in place of the member. For the second id case
      // that value is JSON null, which is present but not a string.
      object[c.member] = c.value;
    }
    EXPECT_FALSE(status_from_json(changed)) << json::to_string(changed);
  }
  // Values that are no object at all: null, an empty array and a string.
  for (const json::Value& other : {json::Value(), json::Value(json::Array{}), json::Value("status")}) {
    EXPECT_FALSE(status_from_json(other)) << json::to_string(other);
  }
}

}  // namespace
}  // namespace vesk
