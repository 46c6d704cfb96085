// A `schedule` call turned into what the engine registers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "py_ref.h"
#include "timer/retry.h"
#include "timer/schedule.h"

namespace vesk::py {

struct Registration {
  std::string name;  // the timer id
  Schedule schedule;
  std::string timezone = "UTC";
  RetryPolicy retry;
  std::optional<CatchUp> catch_up;
  std::string fn_name;
  Ref callable;
  bool takes_payload = false;  // the call form, inspected once by `schedule`
};

}  // namespace vesk::py

namespace vesk {
class Engine;
}

namespace vesk::py {

// Builds each registration's PyCallableHandler and registers them with the
// engine, their events made durable together. Returns false with a Python
// exception set (through the engine error mapping) on failure. Call with the
// interpreter lock held.
bool register_with_engine(Engine& engine, std::vector<Registration> registrations);

// The `schedule(name, **kwargs)` module function.
PyObject* schedule(PyObject* module, PyObject* args, PyObject* kwargs);

// `_check_timer(*, cron=, every=, after=, at=, timezone=, max_attempts=)`:
// reads a timer's definition with exactly the rules and error texts of
// `schedule`, without a function or an engine, and returns it as a dict
// ("kind", then "cron" / "seconds" / "at", "timezone", "max_attempts"). The
// scheduling service checks the timers it is sent with it.
PyObject* check_timer(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
