#include "lifecycle.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "args.h"
#include "callable_handler.h"
#include "decimal.h"
#include "engine/engine.h"
#include "errors.h"
#include "forwarding.h"
#include "app_loop.h"
#include "global_state.h"
#include "run_log.h"
#include "storage/data_dir.h"
#include "storage/lock_file.h"
#include "storage/event_log.h"
#include "storage/file_io.h"
#include "time/instant.h"
#include "utf8.h"

namespace vesk::py {
namespace {

constexpr Parameter kStartParams[] = {{"data_dir", false}, {"standby", false}};
constexpr Parameter kShutdownParams[] = {{"timeout", false}};
constexpr Parameter kStatusParams[] = {{"name", true}};

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  if (!is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// VESK_HOME; else the directory of sys.argv[0] joined with ".vesk"; else
// $HOME/.vesk; else ".vesk". Fails only when `sys` cannot be imported. A
// relative result stays relative here: open_engine makes it absolute.
std::optional<std::string> default_data_dir() {
  if (auto home = environment("VESK_HOME")) return home;
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return std::nullopt;
  Ref argv = Ref::steal(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv) PyErr_Clear();
  if (argv && PySequence_Check(argv.get()) && PySequence_Size(argv.get()) > 0) {
    Ref first = Ref::steal(PySequence_GetItem(argv.get(), 0));
    if (first && PyUnicode_Check(first.get())) {
      const char* script = PyUnicode_AsUTF8(first.get());
      if (script != nullptr && std::string_view(script) != "/") {
        if (const std::string dir = parent_directory(script); !dir.empty()) return join_path(dir, ".vesk");
      }
    }
  }
  PyErr_Clear();
  if (auto home = environment("HOME")) return join_path(*home, ".vesk");
  return std::string(".vesk");
}

}  // namespace

std::optional<std::chrono::nanoseconds> timeout_of(double seconds) {
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0) {
    raise_value_error("timeout must be a non-negative number");
    return std::nullopt;
  }
  const double nanos = std::nearbyint(seconds * 1e9);
  if (nanos >= 9.2e18) {
    PyErr_SetString(PyExc_OverflowError, "timeout is too large");
    return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

namespace {

PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

PyObject* optional_instant(const std::optional<Instant>& at) {
  if (!at) Py_RETURN_NONE;
  const std::string text = format_rfc3339(*at, UtcSuffix::kPlusZero);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

constexpr const char* kLowerStateNames[] = {"scheduled", "running", "retrying", "dead",
                                            "orphaned",  "paused",  "cancelled"};

// The dictionary keys, made once (interned, never freed).
PyObject* const* status_keys() {
  static PyObject* const* keys = [] {
    static PyObject* made[8];
    const char* names[] = {"id", "state", "fn_name", "last_run_at", "last_duration_ms", "last_status",
                           "next_run_at", "retries_last_7d"};
    for (int i = 0; i < 8; ++i) made[i] = PyUnicode_InternFromString(names[i]);
    return made;
  }();
  return keys;
}

PyObject* const* state_names() {
  static PyObject* const* names = [] {
    static PyObject* made[std::size(kLowerStateNames)];
    for (std::size_t i = 0; i < std::size(kLowerStateNames); ++i) {
      made[i] = PyUnicode_InternFromString(kLowerStateNames[i]);
    }
    return made;
  }();
  return names;
}

}  // namespace

// The status dictionary, keys in the record's order.
PyObject* status_dict(const TimerStatus& s) {
  PyObject* const* keys = status_keys();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  int index = 0;
  const auto put = [&](PyObject* value) {
    if (value == nullptr) return false;
    const int set = PyDict_SetItem(dict.get(), keys[index++], value);
    Py_DECREF(value);
    return set == 0;
  };
  const bool ok =
      put(PyUnicode_FromStringAndSize(s.id.data(), static_cast<Py_ssize_t>(s.id.size()))) &&
      put(Py_NewRef(state_names()[static_cast<int>(s.state)])) && put(optional_text(s.fn_name)) &&
      put(optional_instant(s.last_run_at)) &&
      put(s.last_duration_ms ? PyLong_FromUnsignedLongLong(*s.last_duration_ms) : Py_NewRef(Py_None)) &&
      put(optional_text(s.last_status)) && put(optional_instant(s.next_run_at)) &&
      put(PyLong_FromUnsignedLong(s.retries_last_7d));
  return ok ? dict.release() : nullptr;
}

namespace {

// Ends an engine that has shut down: its scheduler thread, its control
// channel (vesk.sock and vesk.port removed, its threads waited for), then
// both objects. Call with the interpreter lock released: the run threads
// that the engine joins may need it to end.
void let_go(RunningEngine& running) {
  running.engine->stop();
  running.control->stop();
  running.control.reset();
  running.engine.reset();
}

// Lets an engine go that stopped without its program asking (a failed
// append, a shutdown requested over the control channel): its channel and
// its directory lock are released at once when no run is left in flight;
// otherwise it finishes as a straggler. Call with the global state lock.
void clear_stopped_engine(GlobalStateData& state) {
  if (!state.current || !state.current->engine->stop_reason()) return;
  RunningEngine stopped = std::move(*state.current);
  state.current.reset();
  set_app_loop(nullptr);
  GilRelease released;
  if (!stopped.engine->shutdown(std::chrono::nanoseconds(0))) {
    state.stragglers.push_back(std::move(stopped));
    return;
  }
  let_go(stopped);
}

}  // namespace

PyObject* engine_health(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* none[1];
  if (!bind_arguments("engine", std::span<const Parameter>(), args, kwargs, std::span<PyObject*>(none, 0))) {
    return nullptr;
  }
  std::optional<std::string> data_dir;
  std::optional<std::string> reason;
  std::optional<std::string> role;
  bool running = false;
  {
    GlobalStateLock state;
    if (!state.ok()) return nullptr;
    if (state->current) {
      data_dir = state->current->engine->data_dir();
      reason = state->current->engine->stop_reason();
      running = !reason;
      role = "owner";
    } else if (state->standby) {
      data_dir = state->standby->waiter->data_dir;
      role = "standby";
    }
  }
  Ref dir = Ref::steal(optional_text(data_dir));
  Ref stopped = Ref::steal(optional_text(reason));
  Ref role_text = Ref::steal(optional_text(role));
  if (!dir || !stopped || !role_text) return nullptr;
  return Py_BuildValue("{s:O,s:O,s:O,s:O}", "running", running ? Py_True : Py_False, "data_dir", dir.get(), "stopped",
                       stopped.get(), "role", role_text.get());
}

namespace {
PyObject* start_engine(PyObject* data_dir, PyObject* loop, PyObject* standby);
}  // namespace

PyObject* start(PyObject*, PyObject* args, PyObject* kwargs) {
  drain_deferred_releases();
  PyObject* bound[2];
  if (!bind_arguments("start", kStartParams, 1, args, kwargs, bound)) return nullptr;
  // Called inside a running event loop (or for astart, which awaits it in
  // one), that loop is the program's.
  Ref loop = loop_for_start();
  return start_engine(bound[0], loop.get(), bound[1]);
}

namespace {

// Makes the engine of an opened directory this process's: the queued
// registrations, the control channel, the scheduler. None, or null with the
// exception set (then nothing of the engine is left).
PyObject* become_owner(GlobalStateData& state, OpenedStorage storage, PyObject* loop) {
  Engine::Options options;
  options.on_stop = log_engine_stop;
  options.on_compaction_failed = log_compaction_failure;
  // VESK_COMPACT_BYTES: the automatic compaction threshold itself (0: off);
  // a value that is not a whole number of bytes is ignored.
  if (auto bytes = environment("VESK_COMPACT_BYTES")) {
    if (auto parsed = parse_decimal(*bytes, UINT64_MAX)) options.compact_bytes = *parsed;
  }
  std::shared_ptr<Engine> engine = Engine::create(std::move(storage), std::move(options));

  std::vector<Registration> pending = std::move(state.pending);
  state.pending.clear();
  // The queued registrations are made durable together.
  if (!pending.empty() && !register_with_engine(*engine, std::move(pending))) {
    // The engine never ran: let it go without waiting for anything.
    GilRelease released;
    (void)engine->shutdown(std::chrono::nanoseconds(0));
    engine.reset();
    return nullptr;
  }

  auto control = [&] {
    GilRelease released;
    return ipc::Server::start(engine);
  }();
  if (!control) {
    {
      GilRelease released;
      (void)engine->shutdown(std::chrono::nanoseconds(0));
      engine.reset();
    }
    return raise_engine_error(control.error());
  }

  if (auto started = engine->start_scheduler(); !started) {
    // Leave nothing behind: the channel's threads hold the engine, and with
    // it the directory lock.
    {
      GilRelease released;
      (*control)->stop();
    }
    return raise_engine_error(started.error());
  }
  state.current = RunningEngine{std::move(engine), std::move(*control)};
  set_app_loop(loop);
  Py_RETURN_NONE;
}

// The standby's own thread: blocks until the directory's lock is free,
// then, unless the standby was called off meanwhile, opens the directory
// and takes it over. It holds nothing but `waiter` and the lock it waits
// for, so it may outlive a standby that was called off (it then lets the
// lock go as soon as it gets it).
void wait_then_take_over(const std::shared_ptr<StandbyWaiter>& waiter) {
  auto lock = DirectoryLock::wait(join_path(waiter->data_dir, kLockFile), [&](int fd) { waiter->lock_fd = fd; });
  waiter->lock_fd = -1;  // the lock is held now: a later fork's child holds nothing of it
  if (waiter->called_off || exiting() || interpreter_finalizing()) return;
  std::optional<Result<OpenedStorage>> storage;
  if (lock) storage = open_engine(waiter->data_dir, std::move(*lock));
  if (waiter->called_off || exiting() || interpreter_finalizing()) return;
  try {
    Gil gil;
    GlobalStateLock state;
    if (!state.ok()) {
      PyErr_Clear();
      return;
    }
    if (!state->standby || state->standby->waiter != waiter) return;  // called off meanwhile
    Ref loop = std::move(state->standby->loop);
    state->standby.reset();
    if (!lock || !*storage) {
      log_takeover_failure((lock ? storage->error() : lock.error()).message());
      return;
    }
    if (become_owner(*state, std::move(**storage), loop.get()) == nullptr) {
      log_takeover_failure(take_error_text());
      return;
    }
    Py_DECREF(Py_None);
    log_takeover(waiter->data_dir);
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter finalizes and ended this thread
  }
}

// Makes this process a standby for `data_dir`, whose lock another process
// holds.
void become_standby(GlobalStateData& state, const std::string& data_dir, PyObject* loop) {
  auto waiter = std::make_shared<StandbyWaiter>(data_dir);
  state.standby = Standby{waiter, Ref::borrow(loop)};
  // Not joined: it may block until another process exits (see
  // wait_then_take_over for what it may touch meanwhile).
  std::thread([waiter] { wait_then_take_over(waiter); }).detach();
}

// start(data_dir, standby=...), with `loop` (may be null) as the program's
// event loop.
PyObject* start_engine(PyObject* data_dir, PyObject* loop, PyObject* standby_flag) {
  std::optional<std::string> requested;
  if (data_dir != nullptr && data_dir != Py_None) {
    std::string dir;
    if (!utf8_of(data_dir, "data_dir", dir)) return nullptr;
    requested = std::move(dir);
  }
  bool standby = false;
  if (standby_flag != nullptr) {
    const int truth = PyObject_IsTrue(standby_flag);
    if (truth < 0) return nullptr;
    standby = truth == 1;
  }

  GlobalStateLock state;
  if (!state.ok()) return nullptr;
  clear_stopped_engine(*state);
  if (state->current || state->standby) return raise_engine_error(EngineError::already_started());
  std::optional<std::string> dir = requested ? requested : default_data_dir();
  if (!dir) return nullptr;

  Result<OpenedStorage> storage = [&] {
    GilRelease released;
    return open_engine(*dir);
  }();
  if (!storage && standby && storage.error().kind() == ErrorKind::kDirectoryLocked) {
    // The directory that open_engine resolved: a standby keeps waiting for
    // it whatever the program's working directory becomes.
    const auto absolute = absolute_path(*dir);
    if (!absolute) return raise_engine_error(absolute.error());
    become_standby(*state, *absolute, loop);
    Py_RETURN_NONE;
  }
  if (!storage) return raise_engine_error(storage.error());
  return become_owner(*state, std::move(*storage), loop);
}

}  // namespace

PyObject* shutdown(PyObject*, PyObject* args, PyObject* kwargs) {
  drain_deferred_releases();
  PyObject* bound[1];
  if (!bind_arguments("shutdown", kShutdownParams, args, kwargs, bound)) return nullptr;
  double seconds = 5.0;
  if (!bind_seconds(bound[0], "timeout", seconds)) return nullptr;

  RunningEngine running;
  std::chrono::nanoseconds limit{};
  {
    GlobalStateLock state;
    if (!state.ok()) return nullptr;
    clear_stopped_engine(*state);  // nothing to wait for: it has stopped
    if (state->standby) {
      // A standby stops waiting; its thread lets the lock go if it gets it.
      state->standby->waiter->called_off = true;
      state->standby.reset();
    }
    if (!state->current) Py_RETURN_NONE;
    const auto converted = timeout_of(seconds);
    if (!converted) return nullptr;
    limit = *converted;
    running = std::move(*state->current);
    state->current.reset();
    set_app_loop(nullptr);
  }

  // Neither lock is held while waiting: runs still in flight may need both.
  Result<void> stopped = [&] {
    GilRelease released;
    return running.engine->shutdown(limit);
  }();
  if (!stopped) {
    GlobalStateLock state;
    if (!state.ok()) return nullptr;
    if (!state->current) {
      state->current = std::move(running);
    } else {
      state->stragglers.push_back(std::move(running));  // a newer engine took the slot meanwhile
    }
    return raise_engine_error(stopped.error());
  }

  {
    GilRelease released;
    let_go(running);
  }
  Py_RETURN_NONE;
}

PyObject* status(PyObject*, PyObject* args, PyObject* kwargs) {
  drain_deferred_releases();
  PyObject* bound[1];
  if (!bind_arguments("status", kStatusParams, args, kwargs, bound)) return nullptr;
  std::string name;
  if (!utf8_of(bound[0], "name", name)) return nullptr;
  std::optional<std::string> owner_dir;
  {
    GlobalStateLock state;
    if (!state.ok()) return nullptr;
    if (state->current) {
      const auto found = state->current->engine->status(name);
      if (!found) Py_RETURN_NONE;
      return status_dict(*found);
    }
    owner_dir = forwarding_dir(*state);
  }
  if (owner_dir) return forward_status(*owner_dir, name);
  Py_RETURN_NONE;
}

PyObject* list(PyObject*, PyObject* args, PyObject* kwargs) {
  drain_deferred_releases();
  PyObject* none[1];
  if (!bind_arguments("list", std::span<const Parameter>(), args, kwargs, std::span<PyObject*>(none, 0))) {
    return nullptr;
  }
  std::vector<TimerStatus> statuses;
  std::optional<std::string> owner_dir;
  {
    GlobalStateLock state;
    if (!state.ok()) return nullptr;
    if (state->current) {
      statuses = state->current->engine->list();
    } else {
      owner_dir = forwarding_dir(*state);
    }
  }
  if (owner_dir) return forward_list(*owner_dir);
  return status_list(statuses);
}

PyObject* status_list(const std::vector<TimerStatus>& statuses) {
  Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(statuses.size())));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    PyObject* dict = status_dict(statuses[i]);
    if (dict == nullptr) return nullptr;
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), dict);
  }
  return result.release();
}

void stop_at_exit() {
  mark_exiting();
  GlobalStateLock state;
  if (!state.ok()) {
    PyErr_Clear();
    return;
  }
  if (state->current) {
    GilRelease released;
    (void)state->current->engine->shutdown(std::chrono::nanoseconds(0));
  }
}

}  // namespace vesk::py
