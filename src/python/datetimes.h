// Python datetimes and the engine's instants, exact to the microsecond.
#pragma once

#include <optional>

#include "py_ref.h"
#include "time/instant.h"

namespace vesk::py {

// The UTC instant of an aware datetime (one whose utcoffset() is not None).
// Sets `naive` (and returns nothing, no exception) for a naive one; other
// failures return nothing with an exception set.
std::optional<Instant> instant_of_datetime(PyObject* value, bool& naive);

// An aware datetime in UTC (microseconds, the finer digits dropped); null
// with an exception set on failure.
PyObject* datetime_of_instant(Instant at);

// Whether `value` is a datetime.datetime (or a subclass); false with an
// exception set when the datetime module cannot be loaded.
bool is_datetime(PyObject* value);

}  // namespace vesk::py
