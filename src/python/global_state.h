// The process's one engine slot and the registrations queued before start.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "ipc/server.h"
#include "py_ref.h"
#include "registration.h"

namespace vesk::py {

struct RunningEngine {
  std::shared_ptr<Engine> engine;
  std::unique_ptr<ipc::Server> control;  // the control channel beside it
};

// What a standby shares with the thread that waits for its directory.
struct StandbyWaiter {
  explicit StandbyWaiter(std::string dir) : data_dir(std::move(dir)) {}
  const std::string data_dir;
  std::atomic<bool> called_off = false;  // shutdown() of the standby
  // The descriptor the thread waits on, for a forked child to close its copy.
  std::atomic<int> lock_fd = -1;
};

// A process that found its data directory held by another one: its
// registrations stay queued while a thread of its own waits for the lock,
// and it takes the directory over when the owner exits or dies.
struct Standby {
  std::shared_ptr<StandbyWaiter> waiter;
  Ref loop;  // the program's event loop, bound at the takeover (may be null)
};

struct GlobalStateData {
  std::optional<RunningEngine> current;
  std::optional<Standby> standby;
  std::vector<Registration> pending;
  // Engines whose shutdown timed out while a newer one had started: kept
  // alive (they may still be finishing runs) but no longer reachable.
  std::vector<RunningEngine> stragglers;
};

// A scoped hold of the global state lock, taken without the interpreter
// lock so that a thread holding it (for instance `start`, while it opens
// storage with the interpreter lock released) can always go on.
class GlobalStateLock {
 public:
  // Call with the interpreter lock held. On a poisoned lock, raises
  // RuntimeError and `ok()` is false.
  GlobalStateLock();
  ~GlobalStateLock();
  GlobalStateLock(const GlobalStateLock&) = delete;
  GlobalStateLock& operator=(const GlobalStateLock&) = delete;

  bool ok() const { return data_ != nullptr; }
  GlobalStateData& operator*() const { return *data_; }
  GlobalStateData* operator->() const { return data_; }
  // Marks the lock poisoned for good (an invariant broke while holding it).
  void poison();

 private:
  std::unique_lock<std::mutex> lock_;
  GlobalStateData* data_ = nullptr;
};

// os.register_at_fork hooks, called with the interpreter lock held. The
// child of a fork has no engine: status and list answer as without one,
// shutdown returns at once, start opens a new one.
void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

}  // namespace vesk::py
