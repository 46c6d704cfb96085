/*
 * Tests CommitQueue, which hands submitted batches of events to a writer callback in groups and
 * then passes each group and its write result to a settle callback. The tests check three things:
 * batches submitted while a write is in progress are merged into the next group, an exclusive job
 * runs between writes in submission order, and destroying the queue still writes and settles
 * everything queued.
 */
#include "engine/commit_queue.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

Event event(const char* id) { return TimerPaused{id, Instant{}}; }

// A writer that holds its first group until released, so that batches
// submitted meanwhile queue up behind it.
struct HeldWriter {
  std::mutex mutex;
  std::condition_variable cv;
  // Set once the first group's write is blocked; released is what lets it return.
  bool holding = false;
  bool released = false;
  std::vector<std::size_t> group_sizes;  // events per written group
  std::vector<std::string> settled;      // the ids of applied batches, in order

  // Records the group's total event count and, for the first group only, signals holding and
  // blocks until released, so the queue's writer stays busy while the test submits more.
  Result<void> write(std::span<const CommitQueue::Batch> group) {
    std::unique_lock lock(mutex);
    std::size_t events = 0;
    for (const auto& batch : group) events += batch.events.size();
    group_sizes.push_back(events);
    if (group_sizes.size() == 1) {
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return {};
  }
};

TEST(CommitQueueTest, BatchesQueuedDuringAWriteShareTheNextGroup) {
  HeldWriter writer;
  std::mutex settled_mutex;
  std::vector<std::string> settled;
  std::vector<std::string> then_order;
  {
    CommitQueue queue([&](std::span<const CommitQueue::Batch> group) { return writer.write(group); },
                      [&](std::span<CommitQueue::Batch> group, const Result<void>& written) {
                        EXPECT_TRUE(written);
                        // The settle callback calls each batch's applied callback itself; the
                        // third callback is never called here, yet then_order is expected to
                        // match, so the queue calls it in the same order.
                        for (auto& batch : group) batch.applied(written);
                      });
    const auto batch = [&](const char* id, std::size_t events) {
      std::vector<Event> list(events, event(id));
      return CommitQueue::Batch{std::move(list),
                                [&, id](const Result<void>&) {
                                  // Both callbacks take settled_mutex because they run on the
                                  // queue's side, not on the test thread.
                                  std::lock_guard lock(settled_mutex);
                                  settled.emplace_back(id);
                                },
                                [&, id](const Result<void>&) {
                                  std::lock_guard lock(settled_mutex);
                                  then_order.emplace_back(id);
                                }};
    };
    queue.submit(batch("first", 1));
    {
      std::unique_lock lock(writer.mutex);
      // Waiting until the first group is held guarantees that a, b and c all arrive during that
      // write.
      ASSERT_TRUE(writer.cv.wait_for(lock, 5s, [&] { return writer.holding; }));
    }
    queue.submit(batch("a", 2));
    queue.submit(batch("b", 1));
    queue.submit(batch("c", 3));
    {
      std::lock_guard lock(writer.mutex);
      writer.released = true;
    }
    writer.cv.notify_all();
    queue.wait_idle();
    // One group holds first alone, and a second holds a, b and c together: 2 + 1 + 3 = 6 events.
    EXPECT_EQ(queue.groups(), 2u);
  }
  EXPECT_EQ(writer.group_sizes, (std::vector<std::size_t>{1, 6}));
  EXPECT_EQ(settled, (std::vector<std::string>{"first", "a", "b", "c"}));
  EXPECT_EQ(then_order, settled);
}

TEST(CommitQueueTest, ExclusiveJobRunsBetweenGroupsInOrder) {
  std::vector<std::string> order;
  CommitQueue queue(
      [&](std::span<const CommitQueue::Batch> group) -> Result<void> {
        order.push_back("write " + std::to_string(group.size()));
        return {};
      },
      [&](std::span<CommitQueue::Batch>, const Result<void>&) {});
  queue.submit(CommitQueue::Batch{{event("a")}, {}, {}});
  // The job runs after the pending write of a and before b is written, and its error is returned
  // from run_exclusive.
  const auto result = queue.run_exclusive([&]() -> Result<void> {
    order.push_back("job");
    return std::unexpected(EngineError::io("job failed"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "log I/O error: job failed");
  queue.submit(CommitQueue::Batch{{event("b")}, {}, {}});
  queue.wait_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"write 1", "job", "write 1"}));
}

TEST(CommitQueueTest, DestructionCommitsWhatIsQueued) {
  int settled = 0;
  {
    CommitQueue queue([](std::span<const CommitQueue::Batch>) -> Result<void> { return {}; },
                      [&](std::span<CommitQueue::Batch> group, const Result<void>&) {
                        settled += static_cast<int>(group.size());
                      });
    // The destructor must write and settle all 100 batches before returning; summing group sizes
    // counts them however they were grouped.
    for (int i = 0; i < 100; ++i) queue.submit(CommitQueue::Batch{{event("x")}, {}, {}});
  }
  EXPECT_EQ(settled, 100);
}

}  // namespace
}  // namespace vesk
