#include "engine/thread_pool.h"

#include <cxxabi.h>

#include <algorithm>

namespace vesk {

ThreadPool::ThreadPool(std::chrono::milliseconds idle_timeout, std::chrono::microseconds stall_limit)
    : idle_timeout_(idle_timeout), stall_limit_(stall_limit), overseer_thread_([this] { oversee(); }) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  overseer_.notify_all();
  // The overseer stays until every queued task has been taken.
  overseer_thread_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void ThreadPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(Queued{std::move(task), Clock::now()});
  dispatch(1);
}

void ThreadPool::submit_all(std::vector<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  for (auto& task : tasks) tasks_.push_back(Queued{std::move(task), now});
  dispatch(tasks.size());
}

void ThreadPool::dispatch(std::size_t added) {
  reap_finished();
  const std::size_t woken = std::min(added, idle_);
  if (woken == added) {
    for (std::size_t i = 0; i < woken; ++i) cv_.notify_one();
    return;
  }
  cv_.notify_all();
  if (workers_.size() < kReadyThreads) (void)spawn(std::min(added - woken, kReadyThreads - workers_.size()));
  overseer_.notify_one();
}

std::size_t ThreadPool::thread_count() {
  std::lock_guard lock(mutex_);
  reap_finished();
  return workers_.size();
}

bool ThreadPool::spawn(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    try {
      Worker& worker = workers_.emplace_back();
      try {
        worker.thread = std::thread([this, self = &worker] { work(self); });
      } catch (...) {
        workers_.pop_back();
        throw;
      }
      ++starting_;
    } catch (...) {
      return false;
    }
  }
  return true;
}

void ThreadPool::reap_finished() {
  if (finished_ == 0) return;  // spares a walk over every worker on each submit
  finished_ = 0;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      it->thread.join();  // it has left work() already, or is about to
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadPool::oversee() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) return;
      overseer_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      continue;
    }
    // Tasks wait. They are stuck when the oldest has waited the stall limit
    // and no thread has taken one for as long: every thread is busy with a
    // task that takes its time, and may block for good.
    const auto now = Clock::now();
    const auto stuck_at = std::max(tasks_.front().since, last_take_) + stall_limit_;
    if (now < stuck_at && idle_ == 0) {
      overseer_.wait_until(lock, stuck_at);
      continue;
    }
    reap_finished();
    if (idle_ > 0 || starting_ > 0) {
      // Threads that will take tasks are on their way: a wake-up not yet
      // seen, or a thread still starting (slow under sanitizers).
      cv_.notify_all();
    } else {
      const std::size_t wanted = std::min(tasks_.size(), std::max<std::size_t>(workers_.size(), 1));
      if (spawn(wanted)) last_take_ = now;  // the new threads get a stall period to start taking
    }
    overseer_.wait_for(lock, stall_limit_);
  }
}

void ThreadPool::work(Worker* self) {
  std::unique_lock lock(mutex_);
  --starting_;
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woken) break;  // idle for too long
      continue;
    }
    std::function<void()> task = std::move(tasks_.front().task);
    tasks_.pop_front();
    last_take_ = Clock::now();
    lock.unlock();
    try {
      task();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended (pthread_exit): let it unwind
    } catch (...) {
      // A task's failure must never end the host process.
    }
    task = nullptr;  // whatever the task held goes before the lock is taken
    lock.lock();
  }
  self->finished = true;
  ++finished_;
}

}  // namespace vesk
