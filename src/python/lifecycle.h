// The module functions that start, inspect and stop the process's engine.
#pragma once

#include <vector>

#include "py_ref.h"
#include "table/timer_status.h"

#include <chrono>
#include <optional>

namespace vesk::py {

PyObject* start(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* shutdown(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* status(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* list(PyObject* module, PyObject* args, PyObject* kwargs);
// engine(): {"running": bool, "data_dir": str | None, "stopped": str | None}.
PyObject* engine_health(PyObject* module, PyObject* args, PyObject* kwargs);

// The status dictionary of a timer, keys in the record's order (a new
// reference, or null with an exception set).
PyObject* status_dict(const TimerStatus& status);
// A list of status dicts, in the given order.
PyObject* status_list(const std::vector<TimerStatus>& statuses);

// At interpreter exit: no engine thread may call into Python any more, and
// a running engine starts no new run. Nothing waits for runs in progress.
void stop_at_exit();

// A `timeout` in seconds as whole nanoseconds; raises ValueError "timeout
// must be a non-negative number" (or OverflowError when too large).
std::optional<std::chrono::nanoseconds> timeout_of(double seconds);

}  // namespace vesk::py
