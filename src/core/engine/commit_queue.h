// Batches of events waiting to be made durable, written and synced in
// groups by one committer thread.
//
// Whoever needs events logged submits a batch (the engine does so with its
// lock held, so the queue's order is the order of its decisions). The
// committer takes every batch queued so far, hands all their events to
// `write` as one group (one write, one sync, no engine lock), then hands the
// batches and the group's outcome to `settle`, which applies them in order.
// Nobody waits for a timer and nobody syncs alone while others are queued.
//
// An exclusive job (log rotation) runs on the committer between two groups,
// so that it never races a write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "error.h"
#include "events/events.h"

namespace vesk {

class CommitQueue {
 public:
  struct Batch {
    std::vector<Event> events;
    // Called by `settle`, in submission order, once the batch's group is
    // durable and applied, or has failed.
    std::function<void(const Result<void>&)> applied;
    // Called after `settle` has returned (the engine lock released), in
    // submission order, with the same outcome. May be empty.
    std::function<void(const Result<void>&)> then;
  };

  // Writes the events of a whole group, in order. Called on the committer.
  using WriteGroup = std::function<Result<void>(std::span<const Batch>)>;
  // Applies a written group (or reports its failure) batch by batch.
  using SettleGroup = std::function<void(std::span<Batch>, const Result<void>&)>;

  CommitQueue(WriteGroup write, SettleGroup settle);
  // Commits what is queued, then ends the committer.
  ~CommitQueue();
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  // Queues `batch` for the committer.
  void submit(Batch batch);
  // Queues `batch` for the caller itself to commit with `commit_here`,
  // sparing it two thread switches when nobody else is writing.
  void submit_for_caller(Batch batch);
  // Writes the queued batches on this thread unless a group is being
  // written already (whose writer then takes them next). Never call it
  // with a lock held that `settle` takes.
  void commit_here();

  // Runs `job` on the committer once every batch submitted before it is
  // settled, and waits for its result.
  Result<void> run_exclusive(std::function<Result<void>()> job);
  // The same without waiting: `job` runs between two groups, on whichever
  // thread writes them then.
  void post_exclusive(std::function<void()> job);

  // Waits until every batch submitted so far is settled.
  void wait_idle();

  // How many groups have been written, for figures and tests.
  std::uint64_t groups() const;

 private:
  struct Item {
    Batch batch;
    std::function<void()> job;  // set for an exclusive job instead of a batch
  };
  void run();
  // With `lock` held and the writer's turn taken: writes the next group (or
  // runs the next job) with the lock released, then takes it back.
  void process_next(std::unique_lock<std::mutex>& lock);

  const WriteGroup write_;
  const SettleGroup settle_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // the committer waits for items
  std::condition_variable done_;  // wait_idle waits for the queue to drain
  std::deque<Item> queue_;
  bool busy_ = false;  // someone (the committer or a caller) is writing items taken from the queue
  bool stopping_ = false;
  std::uint64_t groups_ = 0;
  std::atomic<std::size_t> queued_ = 0;  // queue_.size(), read without the lock by the committer's look
  std::thread committer_;
};

}  // namespace vesk
