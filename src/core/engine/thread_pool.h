// Threads for run tasks. A registered function may block for any time, so
// every task must get a thread even when all others block; but most tasks
// are short, and a burst of them is served best by the few threads that
// are there, not by a thread each.
//
// So: a task goes to an idle thread, or to a new one while fewer than
// kReadyThreads exist. Otherwise it waits in the queue; an overseer thread
// watches the queue and, when no thread has taken a task for `stall_limit`
// while tasks wait, adds threads: one more for each thread at work (so the
// count doubles while everything blocks), never more than tasks wait. Idle
// threads wait a while for new work, then end.
//
// The stall limit sits above a scheduler time slice and Python's switch
// interval (5 ms): a worker preempted, or waiting for the interpreter lock
// that another run holds, is not blocked, and a thread added for it would
// only contend for the same lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {

class ThreadPool {
 public:
  explicit ThreadPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                      std::chrono::microseconds stall_limit = std::chrono::milliseconds(5));
  // Waits for every queued task to be taken and every task to finish, then
  // joins every thread.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> task);
  // The same for many tasks, queued together.
  void submit_all(std::vector<std::function<void()>> tasks);

  std::size_t thread_count();

  // Threads that start at once, without waiting for the queue to stall.
  static constexpr std::size_t kReadyThreads = 2;

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  struct Queued {
    std::function<void()> task;
    Clock::time_point since;
  };
  void work(Worker* self);
  void oversee();
  // Called with mutex_ held. Starts up to `count` threads; false when the
  // system would not make one (the overseer tries again later).
  bool spawn(std::size_t count);
  // Called with mutex_ held: wakes idle threads or starts ready ones for
  // what was just queued.
  void dispatch(std::size_t added);
  void reap_finished();  // called with mutex_ held

  std::mutex mutex_;
  std::condition_variable cv_;        // idle workers wait here
  std::condition_variable overseer_;  // the overseer waits here
  std::deque<Queued> tasks_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // threads made that have not yet looked at the queue
  std::size_t finished_ = 0;  // workers that have left work() and await their join
  Clock::time_point last_take_;  // when a worker last took a task from the queue
  bool stopping_ = false;
  const std::chrono::milliseconds idle_timeout_;
  const std::chrono::microseconds stall_limit_;
  std::thread overseer_thread_;
};

}  // namespace vesk
