#include "engine/commit_queue.h"

#include <chrono>
#include <future>

namespace vesk {
namespace {

// How long the committer keeps looking for new batches after its queue ran
// dry, before it sleeps. A run's settlement or the next due batch often
// follows within microseconds, and waking a sleeping thread costs tens of
// them on a virtual machine; a look this short costs nothing measurable
// when nothing comes.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(50);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

CommitQueue::CommitQueue(WriteGroup write, SettleGroup settle)
    : write_(std::move(write)), settle_(std::move(settle)), committer_([this] { run(); }) {}

CommitQueue::~CommitQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  committer_.join();
}

void CommitQueue::submit(Batch batch) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{std::move(batch), {}});
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  work_.notify_one();
}

Result<void> CommitQueue::run_exclusive(std::function<Result<void>()> job) {
  std::promise<Result<void>> result;
  auto future = result.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{Batch{}, [&] { result.set_value(job()); }});
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  work_.notify_one();
  return future.get();
}

void CommitQueue::post_exclusive(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{Batch{}, std::move(job)});
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  work_.notify_one();
}

void CommitQueue::wait_idle() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

std::uint64_t CommitQueue::groups() const {
  std::lock_guard lock(mutex_);
  return groups_;
}

void CommitQueue::submit_for_caller(Batch batch) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Item{std::move(batch), {}});
  queued_.store(queue_.size(), std::memory_order_relaxed);
}

void CommitQueue::commit_here() {
  std::unique_lock lock(mutex_);
  if (busy_ || queue_.empty()) return;
  busy_ = true;
  process_next(lock);
  busy_ = false;
  // What came in meanwhile goes to the committer.
  if (queue_.empty()) {
    done_.notify_all();
  } else {
    work_.notify_one();
  }
}

void CommitQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty() && !stopping_) {
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
      while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) relax();
      lock.lock();
    }
    work_.wait(lock, [&] { return (!queue_.empty() && !busy_) || (stopping_ && !busy_); });
    if (queue_.empty()) return;  // stopping, and everything is committed
    busy_ = true;
    process_next(lock);
    busy_ = false;
    if (queue_.empty()) done_.notify_all();
  }
}

void CommitQueue::process_next(std::unique_lock<std::mutex>& lock) {
  // A group is every batch queued up to the next exclusive job; a job at
  // the front runs alone.
  std::function<void()> job;
  std::vector<Batch> group;
  if (queue_.front().job) {
    job = std::move(queue_.front().job);
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
  } else {
    while (!queue_.empty() && !queue_.front().job) {
      group.push_back(std::move(queue_.front().batch));
      queue_.pop_front();
    }
    ++groups_;
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  lock.unlock();
  if (job) {
    job();
  } else {
    const Result<void> written = write_(group);
    settle_(group, written);
    for (Batch& batch : group) {
      if (batch.then) batch.then(written);
    }
  }
  lock.lock();
}

}  // namespace vesk
