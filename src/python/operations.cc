#include "operations.h"

#include <memory>
#include <string>

#include "args.h"
#include "engine/engine.h"
#include "errors.h"
#include "global_state.h"
#include "lifecycle.h"

namespace vesk::py {
namespace {

constexpr Parameter kNameParam[] = {{"name", true}};

using Operation = Result<TimerStatus> (Engine::*)(const std::string&);

// Binds `name`, applies `operation` to the running engine (the interpreter
// lock released while it waits for the log) and returns the timer's status
// dict. ValueError "timer not found: NAME" for an unknown timer,
// RuntimeError "engine is not running" without an engine, RuntimeError
// with the engine's reason for a refusal.
PyObject* operate(const char* function, Operation operation, PyObject* args, PyObject* kwargs) {
  drain_deferred_releases();
  PyObject* bound[1];
  if (!bind_arguments(function, kNameParam, args, kwargs, bound)) return nullptr;
  std::string name;
  if (!utf8_of(bound[0], "name", name)) return nullptr;
  std::shared_ptr<Engine> engine;
  {
    GlobalStateLock state;
    if (!state.ok()) return nullptr;
    if (!state->current) return raise_runtime_error("engine is not running");
    engine = state->current->engine;
  }
  Result<TimerStatus> outcome;
  {
    GilRelease released;
    outcome = ((*engine).*operation)(name);
  }
  if (!outcome) {
    if (outcome.error().kind() == ErrorKind::kTimerNotFound) return raise_value_error(outcome.error().message());
    return raise_engine_error(outcome.error());
  }
  return status_dict(*outcome);
}

}  // namespace

PyObject* pause(PyObject*, PyObject* args, PyObject* kwargs) { return operate("pause", &Engine::pause, args, kwargs); }
PyObject* resume(PyObject*, PyObject* args, PyObject* kwargs) {
  return operate("resume", &Engine::resume, args, kwargs);
}
PyObject* cancel(PyObject*, PyObject* args, PyObject* kwargs) {
  return operate("cancel", &Engine::cancel, args, kwargs);
}

}  // namespace vesk::py
