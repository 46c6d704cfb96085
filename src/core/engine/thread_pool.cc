#include "engine/thread_pool.h"

#include <cxxabi.h>

#include <system_error>

namespace vesk {

ThreadPool::ThreadPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

ThreadPool::~ThreadPool() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void ThreadPool::submit(std::function<void()> task) {
  std::vector<std::function<void()>> one;
  one.push_back(std::move(task));
  if (!submit_all(std::move(one)).empty()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread for a task");
  }
}

std::vector<std::function<void()>> ThreadPool::submit_all(std::vector<std::function<void()>> tasks) {
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // The lock is taken per task: threads that finish a task meanwhile take
    // the next ones instead of a new thread being made for each.
    std::lock_guard lock(mutex_);
    reap_finished();
    tasks_.push_back(std::move(tasks[i]));
    // Every queued task needs a thread of its own: a task may block for good.
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
      continue;
    }
    try {
      Worker& worker = workers_.emplace_back();
      try {
        worker.thread = std::thread([this, self = &worker] { work(self); });
      } catch (...) {
        workers_.pop_back();
        throw;
      }
    } catch (...) {
      // No thread for it: this task and the rest go back to the caller.
      std::vector<std::function<void()>> left;
      left.push_back(std::move(tasks_.back()));
      tasks_.pop_back();
      for (std::size_t j = i + 1; j < tasks.size(); ++j) left.push_back(std::move(tasks[j]));
      return left;
    }
  }
  return {};
}

std::size_t ThreadPool::thread_count() {
  std::lock_guard lock(mutex_);
  reap_finished();
  return workers_.size();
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

void ThreadPool::work(Worker* self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woken) break;  // idle for too long
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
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
