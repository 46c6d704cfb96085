#include "py_ref.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace vesk::py {
namespace {

std::atomic<bool> g_exiting = false;

struct DeferredReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Never destroyed: engine threads may still drop references during exit.
DeferredReleases& deferred() {
  static auto* releases = new DeferredReleases();
  return *releases;
}

// The Python thread state an engine thread keeps between its calls.
struct ThreadState {
  PyThreadState* state = nullptr;
  PyGILState_STATE gilstate = PyGILState_UNLOCKED;

  ~ThreadState() {
    // At process exit the interpreter may be gone or going: leave it alone.
    if (state == nullptr || g_exiting.load() || interpreter_finalizing()) return;
    PyEval_RestoreThread(state);
    PyGILState_Release(gilstate);  // the last release clears and deletes the state
  }
};

thread_local ThreadState t_thread_state;

// Whether a pending call to drain the deferred releases is queued.
std::atomic<bool> g_drain_requested = false;

int drain_when_pending(void*) {
  // Cleared first: a release deferred while this drain runs asks again.
  g_drain_requested.store(false);
  drain_deferred_releases();
  return 0;
}

}  // namespace

Gil::Gil() {
  if (PyGILState_Check()) {
    nested_ = true;
  } else if (t_thread_state.state == nullptr) {
    t_thread_state.gilstate = PyGILState_Ensure();
    t_thread_state.state = PyThreadState_Get();
  } else {
    PyEval_RestoreThread(t_thread_state.state);
  }
  drain_deferred_releases();
}

Gil::~Gil() {
  if (nested_ || abandoned_) return;
  PyEval_SaveThread();
}

void reset_deferred_releases_after_fork() {
  // A thread of the parent may have held the lock as it forked; that thread
  // does not exist here.
  new (&deferred().mutex) std::mutex();
  g_drain_requested.store(false);
}

void defer_release(PyObject* object) {
  {
    DeferredReleases& d = deferred();
    std::lock_guard lock(d.mutex);
    d.objects.push_back(object);
  }
  // Without this, an object let go by an engine thread (the function of a
  // timer cancelled over the control channel) would live on until the next
  // call into the module or the next run. The interpreter's main thread
  // takes the pending call between two bytecodes; one request at a time
  // is enough. Once the interpreter winds down, nothing is asked of it.
  if (g_exiting.load() || interpreter_finalizing() || g_drain_requested.exchange(true)) return;
  if (Py_AddPendingCall(drain_when_pending, nullptr) != 0) g_drain_requested.store(false);  // full: a later one asks
}

void drain_deferred_releases() {
  std::vector<PyObject*> objects;
  {
    DeferredReleases& d = deferred();
    std::lock_guard lock(d.mutex);
    if (d.objects.empty()) return;
    objects.swap(d.objects);
  }
  for (PyObject* object : objects) Py_DECREF(object);
}

void Ref::reset() {
  PyObject* object = std::exchange(object_, nullptr);
  if (object == nullptr) return;
  if (PyGILState_Check()) {
    Py_DECREF(object);
  } else if (!exiting()) {
    defer_release(object);
  }
  // While the process exits the reference is simply left behind.
}

bool exiting() { return g_exiting.load(std::memory_order_acquire); }
void mark_exiting() { g_exiting.store(true, std::memory_order_release); }

Ref import_attribute(const char* module, const char* name) {
  Ref imported = Ref::steal(PyImport_ImportModule(module));
  if (!imported) return {};
  return Ref::steal(PyObject_GetAttrString(imported.get(), name));
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace vesk::py
