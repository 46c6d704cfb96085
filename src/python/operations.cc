#include "operations.h"

#include <memory>
#include <optional>
#include <string>

#include "args.h"
#include "engine/engine.h"
#include "errors.h"
#include "forwarding.h"
#include "global_state.h"
#include "json_convert.h"
#include "lifecycle.h"

namespace vesk::py {
namespace {

constexpr Parameter kNameParam[] = {{"name", true}};
constexpr Parameter kHistoryParams[] = {{"name", true}, {"limit", false}};

// Where a call goes: this process's engine, or the owner of the directory
// this process is a standby for.
struct Target {
  std::shared_ptr<Engine> engine;
  std::string owner_dir;
};

// The target, or nothing with RuntimeError "engine is not running".
std::optional<Target> target() {
  GlobalStateLock state;
  if (!state.ok()) return std::nullopt;
  if (state->current) return Target{state->current->engine, {}};
  if (auto owner_dir = forwarding_dir(*state)) return Target{nullptr, std::move(*owner_dir)};
  raise_runtime_error("engine is not running");
  return std::nullopt;
}

using Operation = Result<TimerStatus> (Engine::*)(const std::string&);

// Binds `name`, applies `operation` to the running engine (the interpreter
// lock released while it waits for the log) and returns the timer's status
// dict. ValueError "timer not found: NAME" for an unknown timer,
// RuntimeError "engine is not running" without an engine, RuntimeError
// with the engine's reason for a refusal. A standby asks the owner.
PyObject* operate(const char* function, Operation operation, PyObject* args, PyObject* kwargs) {
  drain_deferred_releases();
  PyObject* bound[1];
  if (!bind_arguments(function, kNameParam, args, kwargs, bound)) return nullptr;
  std::string name;
  if (!utf8_of(bound[0], "name", name)) return nullptr;
  const auto to = target();
  if (!to) return nullptr;
  if (!to->engine) return forward_operation(to->owner_dir, function, name);
  const std::shared_ptr<Engine>& engine = to->engine;
  Result<TimerStatus> outcome;
  {
    GilRelease released;
    outcome = ((*engine).*operation)(name);
  }
  // The engine lets a cancelled timer's function go on a thread without
  // the interpreter lock, so the reference waits in the deferred releases:
  // it goes now, before cancel returns, not at the next call.
  drain_deferred_releases();
  if (!outcome) {
    if (outcome.error().kind() == ErrorKind::kTimerNotFound) return raise_value_error(outcome.error().message());
    return raise_engine_error(outcome.error());
  }
  return status_dict(*outcome);
}

}  // namespace

PyObject* history(PyObject*, PyObject* args, PyObject* kwargs) {
  drain_deferred_releases();
  PyObject* bound[2];
  if (!bind_arguments("history", kHistoryParams, args, kwargs, bound)) return nullptr;
  std::string name;
  if (!utf8_of(bound[0], "name", name)) return nullptr;
  std::optional<std::uint64_t> limit;
  if (bound[1] != nullptr && bound[1] != Py_None) {
    Ref index = Ref::steal(PyNumber_Index(bound[1]));
    if (!index) return nullptr;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    if (overflow < 0 || (overflow == 0 && value < 0)) return raise_value_error("limit must not be negative");
    if (overflow == 0) {
      limit = static_cast<std::uint64_t>(value);
    } else {
      const unsigned long long large = PyLong_AsUnsignedLongLong(index.get());
      if (PyErr_Occurred()) return nullptr;  // beyond 64 bits: OverflowError
      limit = large;
    }
  }
  const auto to = target();
  if (!to) return nullptr;
  if (!to->engine) return forward_history(to->owner_dir, name, limit);
  const std::shared_ptr<Engine>& engine = to->engine;
  if (!engine->status(name)) return raise_value_error(EngineError::timer_not_found(name).message());
  Result<json::Value> entries;
  {
    GilRelease released;  // reading the log may take a while
    entries = engine->history(name, limit);
  }
  if (!entries) return raise_engine_error(entries.error());
  return json_to_python(*entries);
}

PyObject* pause(PyObject*, PyObject* args, PyObject* kwargs) { return operate("pause", &Engine::pause, args, kwargs); }
PyObject* resume(PyObject*, PyObject* args, PyObject* kwargs) {
  return operate("resume", &Engine::resume, args, kwargs);
}
PyObject* cancel(PyObject*, PyObject* args, PyObject* kwargs) {
  return operate("cancel", &Engine::cancel, args, kwargs);
}
PyObject* trigger(PyObject*, PyObject* args, PyObject* kwargs) {
  return operate("trigger", &Engine::trigger, args, kwargs);
}

}  // namespace vesk::py
