// cron_next(expr, timezone="UTC", since=None, count=1): the next occurrences
// of a cron text, from the engine's own timer model.
#pragma once

#include "py_ref.h"

namespace vesk::py {

PyObject* cron_next(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
