#include "global_state.h"

#include "app_loop.h"
#include "errors.h"

#include <unistd.h>

namespace vesk::py {
namespace {

struct GlobalState {
  std::mutex mutex;
  bool poisoned = false;
  GlobalStateData data;
};

// Never destroyed: at process exit a running engine's threads may still be
// at work, and destroying the engine would wait for them.
GlobalState& global_state() {
  static auto* state = new GlobalState();
  return *state;
}

}  // namespace

GlobalStateLock::GlobalStateLock() {
  GlobalState& state = global_state();
  lock_ = std::unique_lock(state.mutex, std::try_to_lock);
  if (!lock_.owns_lock()) {
    // The holder may be waiting for the interpreter lock (or be `start`
    // with it released): wait without it.
    GilRelease released;
    lock_.lock();
  }
  if (state.poisoned) {
    lock_.unlock();
    raise_runtime_error(kGlobalStatePoisoned);
    return;
  }
  data_ = &state.data;
}

GlobalStateLock::~GlobalStateLock() = default;

void GlobalStateLock::poison() {
  global_state().poisoned = true;
  data_ = nullptr;
}

namespace {
// The global state lock, held by the forking thread from just before a fork
// until just after it, so that the child inherits a consistent state.
std::unique_lock<std::mutex>* g_held_across_fork = nullptr;
}  // namespace

void before_fork() {
  GlobalState& state = global_state();
  auto hold = std::make_unique<std::unique_lock<std::mutex>>(state.mutex, std::try_to_lock);
  if (!hold->owns_lock()) {
    GilRelease released;
    hold->lock();
  }
  g_held_across_fork = hold.release();
}

void after_fork_in_parent() {
  std::unique_ptr<std::unique_lock<std::mutex>> hold(g_held_across_fork);
  g_held_across_fork = nullptr;
}

void after_fork_in_child() {
  GlobalStateData& data = global_state().data;
  // The engines' threads do not exist here, and their files, sockets and
  // directory lock are the parent's: nothing of them may be stopped or
  // removed from the child. They are let go without running a single
  // destructor. Only the child's copy of each directory lock's descriptor
  // is closed (which leaves the parent's lock alone): the lock must not
  // outlive the parent in a child that does not use it, or no standby could
  // take the directory over after the parent died.
  static auto* inherited = new std::vector<RunningEngine>();
  if (data.current) inherited->push_back(std::move(*data.current));
  data.current.reset();
  for (RunningEngine& straggler : data.stragglers) inherited->push_back(std::move(straggler));
  data.stragglers.clear();
  for (RunningEngine& engine : *inherited) engine.engine->close_lock_after_fork();
  // The waiting thread is the parent's; the child waits for nothing.
  static auto* inherited_standbys = new std::vector<Standby>();
  if (data.standby) {
    if (const int fd = data.standby->waiter->lock_fd.exchange(-1); fd >= 0) ::close(fd);
    inherited_standbys->push_back(std::move(*data.standby));
  }
  data.standby.reset();
  reset_deferred_releases_after_fork();
  set_app_loop(nullptr);
  std::unique_ptr<std::unique_lock<std::mutex>> hold(g_held_across_fork);
  g_held_across_fork = nullptr;
}

}  // namespace vesk::py
