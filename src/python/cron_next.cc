/*
 * Implements cron_next, which returns the next occurrences of a cron expression from a given
 * moment as UTC datetimes. It checks expr, timezone, since and count (defaults UTC, now and 1). It
 * then asks cron_occurrences for that many instants with the interpreter lock released, and
 * converts each instant into a new list.
 */
#include "cron_next.h"

#include <string>

#include "args.h"
#include "datetimes.h"
#include "errors.h"
#include "timer/schedule.h"

namespace vesk::py {
namespace {

constexpr Parameter kParams[] = {{"expr", true}, {"timezone", false}, {"since", false}, {"count", false}};

// More would only fill memory: "* * * * *" has some 40 million occurrences
// before the end of the search range.
constexpr long long kMaxCount = 1'000'000;

}  // namespace

PyObject* cron_next(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[4];
  if (!bind_arguments("cron_next", kParams, args, kwargs, bound)) return nullptr;
  std::string expr;
  if (!utf8_of(bound[0], "expr", expr)) return nullptr;
  std::string timezone = "UTC";
  if (bound[1] != nullptr && !utf8_of(bound[1], "timezone", timezone)) return nullptr;

  Instant since = Instant::now();
  if (bound[2] != nullptr && bound[2] != Py_None) {
    // is_datetime can return false with an exception set when the datetime module cannot load;
    // that error is passed up rather than replaced.
    if (!is_datetime(bound[2])) {
      if (PyErr_Occurred()) return nullptr;
      return raise_value_error("since must be a timezone-aware datetime");
    }
    bool naive = false;
    const auto at = instant_of_datetime(bound[2], naive);
    // naive is checked first because a naive datetime leaves `at` empty without an exception.
    if (naive) return raise_value_error("since must be a timezone-aware datetime");
    if (!at) return nullptr;
    since = *at;
  }

  long long count = 1;
  if (bound[3] != nullptr) {
    // bool is a subclass of int, so True would otherwise count as 1.
    if (!PyLong_Check(bound[3]) || PyBool_Check(bound[3])) {
      PyErr_SetString(PyExc_TypeError, "count must be an int");
      return nullptr;
    }
    int overflow = 0;
    count = PyLong_AsLongLongAndOverflow(bound[3], &overflow);
    if (count == -1 && PyErr_Occurred()) return nullptr;
    // The overflow flag classifies huge values without raising: 10**30 sets 1 and is refused as
    // too large, -10**30 sets -1 and is refused as negative.
    if (overflow < 0 || (overflow == 0 && count < 0)) return raise_value_error("count must not be negative");
    if (overflow > 0 || count > kMaxCount) return raise_value_error("count must be at most 1000000");
  }

  Result<std::vector<Instant>> found = [&] {
    // Only C++ copies (expr, timezone, since) are used here, so no Python object is touched while
    // the lock is released.
    GilRelease released;  // a long series takes a while
    return cron_occurrences(expr, timezone, since, static_cast<std::size_t>(count));
  }();
  if (!found) return raise_engine_error(found.error());
  // PyList_SET_ITEM steals each item. If the loop fails partway, the Ref drops the list, and its
  // slots not yet filled are still null, which list deallocation skips.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < found->size(); ++i) {
    PyObject* item = datetime_of_instant((*found)[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace vesk::py
