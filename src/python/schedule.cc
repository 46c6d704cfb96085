// The `schedule(name, **kwargs)` module function: turns its arguments into a
// Registration and either queues it (before `start`) or registers it with the
// running engine.
#include "registration.h"

#include <datetime.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <string>
#include <string_view>
#include <utility>

#include "args.h"
#include "callable_handler.h"
#include "datetimes.h"
#include "engine/engine.h"
#include "errors.h"
#include "global_state.h"
#include "py_ref.h"
#include "time/civil.h"
#include "time/instant.h"
#include "timer/duration.h"
#include "timer/retry.h"
#include "timer/schedule.h"

namespace vesk::py {
namespace {


// ---------------------------------------------------------------------------
// The `at` text: an RFC 3339 date-time. A rejected text is described by the
// first problem met reading it, so a text both cut short and out of range
// reports whichever comes first.

std::string_view describe(Rfc3339Problem problem) {
  switch (problem) {
    case Rfc3339Problem::kPrematureEnd:
      return "premature end of input";
    case Rfc3339Problem::kInvalid:
      return "input contains invalid characters";
    case Rfc3339Problem::kTrailing:
      return "trailing input";
    case Rfc3339Problem::kOutOfRange:
      return "input is out of range";
    case Rfc3339Problem::kImpossible:
      return "no possible date and time matching input";
  }
  return {};
}

// The instant of an `at` text, or a ValueError "invalid at datetime: ...".
std::optional<Instant> parse_at_text(std::string_view text) {
  auto at = read_rfc3339(text);
  if (at) return *at;
  raise_value_error(std::string("invalid at datetime: ") + std::string(describe(at.error())));
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The `at` datetime: an aware datetime.datetime.

bool datetime_api_ready() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
  }
  return PyDateTimeAPI != nullptr;
}

// type(value).__name__, for messages.
std::string type_name(PyObject* value) {
  std::string name = "<unknown type>";
  if (PyObject* n = PyType_GetName(Py_TYPE(value))) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(n, &size)) name.assign(text, static_cast<std::size_t>(size));
    Py_DECREF(n);
  }
  PyErr_Clear();  // the name only decorates the message that follows
  return name;
}

void raise_bad_at(PyObject* value) {
  raise_value_error("at must be timezone-aware datetime or RFC3339 string, got " + type_name(value));
}

// The instant of an `at` value of any type, or nothing with an exception set.
std::optional<Instant> parse_at(PyObject* value) {
  if (PyUnicode_Check(value)) {
    std::string text;
    if (!utf8_of(value, "", text)) return std::nullopt;
    return parse_at_text(text);
  }
  if (!datetime_api_ready()) return std::nullopt;
  if (!PyDateTime_Check(value)) {
    raise_bad_at(value);
    return std::nullopt;
  }
  bool naive = false;
  std::optional<Instant> at = instant_of_datetime(value, naive);
  if (naive) raise_bad_at(value);
  return at;
}

// ---------------------------------------------------------------------------
// Arguments.

// A keyword argument as an owned reference (the lookups below run Python
// code, which must not be able to pull a borrowed value out from under us);
// empty when absent.
Ref keyword(PyObject* kwargs, const char* key) {
  if (kwargs == nullptr) return {};
  return Ref::borrow(PyDict_GetItemString(kwargs, key));
}

// Binds `name` the way Python binds `def schedule(name, **kwargs)`.
// `name_from_keywords` tells whether it came in as name=...
bool bind_name(PyObject* args, PyObject* kwargs, std::string& name, bool& name_from_keywords) {
  const Py_ssize_t positional = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  if (positional > 1) {
    PyErr_Format(PyExc_TypeError, "schedule() takes 1 positional argument but %zd were given", positional);
    return false;
  }
  Ref by_keyword = keyword(kwargs, "name");
  name_from_keywords = static_cast<bool>(by_keyword);
  Ref value;
  if (positional == 1) {
    if (by_keyword) {
      PyErr_SetString(PyExc_TypeError, "schedule() got multiple values for argument 'name'");
      return false;
    }
    value = Ref::borrow(PyTuple_GET_ITEM(args, 0));
  } else if (by_keyword) {
    value = std::move(by_keyword);
  } else {
    PyErr_SetString(PyExc_TypeError, "schedule() missing 1 required positional argument: 'name'");
    return false;
  }
  return utf8_of(value.get(), "name", name);
}

// fn.__name__ when it is a str, else repr(fn), else "<callable>". Whatever
// fails along the way is dropped: the name only labels the timer.
std::string callable_name(PyObject* fn) {
  std::string name;
  if (Ref attr = Ref::steal(PyObject_GetAttrString(fn, "__name__")); attr && PyUnicode_Check(attr.get())) {
    if (utf8_of(attr.get(), "", name)) return name;
  }
  PyErr_Clear();
  if (Ref repr = Ref::steal(PyObject_Repr(fn)); repr && utf8_of(repr.get(), "", name)) return name;
  PyErr_Clear();
  return "<callable>";
}

// An optional str keyword; `present` tells whether it was given at all.
bool optional_text(PyObject* kwargs, const char* key, bool& present, std::string& out) {
  Ref value = keyword(kwargs, key);
  present = static_cast<bool>(value);
  if (!present) return true;
  return utf8_of(value.get(), "", out);
}

bool duration_seconds(const std::string& text, std::uint64_t& out) {
  auto seconds = parse_duration(text);
  if (!seconds) {
    raise_value_error(seconds.error().message());
    return false;
  }
  out = *seconds;
  return true;
}

// The one schedule among cron, every, after and at.
std::optional<Schedule> read_schedule(PyObject* kwargs) {
  bool has_cron = false, has_every = false, has_after = false;
  std::string cron, every, after;
  if (!optional_text(kwargs, "cron", has_cron, cron) || !optional_text(kwargs, "every", has_every, every) ||
      !optional_text(kwargs, "after", has_after, after)) {
    return std::nullopt;
  }
  // at=None counts as given: it is rejected below as a value, not ignored.
  Ref at = keyword(kwargs, "at");
  const int given = int{has_cron} + int{has_every} + int{has_after} + int{static_cast<bool>(at)};
  if (given != 1) {
    raise_value_error("schedule() requires exactly one of cron, every, after, at");
    return std::nullopt;
  }
  if (has_cron) return CronSchedule{std::move(cron)};
  std::uint64_t seconds = 0;
  if (has_every) {
    if (!duration_seconds(every, seconds)) return std::nullopt;
    return EverySchedule{seconds};
  }
  if (has_after) {
    if (!duration_seconds(after, seconds)) return std::nullopt;
    // The delay counts from the call, whenever the engine starts.
    return AfterSchedule{seconds, Instant::now()};
  }
  std::optional<Instant> instant = parse_at(at.get());
  if (!instant) return std::nullopt;
  return AtSchedule{*instant};
}

// catch_up: False (or absent) for nothing, True for no window, or a
// duration text for the window.
bool read_catch_up(PyObject* kwargs, std::optional<CatchUp>& out) {
  Ref value = keyword(kwargs, "catch_up");
  if (!value || value.get() == Py_False) return true;
  if (value.get() == Py_True) {
    out = CatchUp{};
    return true;
  }
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "catch_up must be True, False or a duration text such as '6h', got %s",
                 type_name(value.get()).c_str());
    return false;
  }
  std::string text;
  std::uint64_t seconds = 0;
  if (!utf8_of(value.get(), "", text) || !duration_seconds(text, seconds)) return false;
  out = CatchUp{seconds};
  return true;
}

// The keywords `schedule` reads; any other is ignored with a warning, so
// that a misspelt one does not pass unnoticed.
constexpr std::string_view kKnownKeywords[] = {"name",     "fn",       "cron",         "every",   "after",
                                               "at",       "timezone", "max_attempts", "catch_up"};

bool warn_unknown_keywords(PyObject* kwargs) {
  if (kwargs == nullptr) return true;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    const std::optional<std::string_view> known = keyword_name(key);
    if (known && std::ranges::find(kKnownKeywords, *known) != std::end(kKnownKeywords)) continue;
    if (PyErr_WarnFormat(PyExc_UserWarning, 1, "schedule() ignored unknown keyword %R", key) < 0) return false;
  }
  return true;
}

// What `schedule` and `_check_timer` both read, in this order: the zone,
// max_attempts, the one schedule, and whether that schedule can be computed
// in that zone at all (a schedule that never can would be stored and never
// fire).
struct Definition {
  Schedule schedule;
  std::string timezone = "UTC";
  RetryPolicy retry;  // the default backoff; only the attempts can be chosen here
};

std::optional<Definition> read_definition(PyObject* kwargs) {
  Definition definition;
  if (Ref zone = keyword(kwargs, "timezone"); zone && !utf8_of(zone.get(), "", definition.timezone)) {
    return std::nullopt;
  }
  if (Ref attempts = keyword(kwargs, "max_attempts");
      attempts && !read_max_attempts(attempts.get(), definition.retry.max_attempts)) {
    return std::nullopt;
  }
  std::optional<Schedule> when = read_schedule(kwargs);
  if (!when) return std::nullopt;
  if (auto valid = check_schedule(*when, definition.timezone); !valid) {
    raise_engine_error(valid.error());
    return std::nullopt;
  }
  definition.schedule = std::move(*when);
  return definition;
}

}  // namespace

bool register_with_engine(Engine& engine, std::vector<Registration> registrations) {
  std::vector<TimerRegistration> timers;
  timers.reserve(registrations.size());
  for (Registration& r : registrations) {
    auto handler = std::make_shared<PyCallableHandler>(r.fn_name, std::move(r.callable), r.takes_payload);
    timers.push_back(TimerRegistration{std::move(r.name), std::move(r.schedule), r.retry, std::move(r.timezone),
                                       std::move(handler), std::move(r.catch_up)});
  }
  Result<void> registered;
  {
    // The engine waits for its log and may drop the handlers it replaces
    // while holding its own lock. Without the interpreter lock, an old
    // callable's release is deferred rather than run (with arbitrary
    // finalizers) under the engine lock, and threads waiting for the
    // interpreter lock are not held up by the log write.
    GilRelease release;
    registered = engine.register_timers(std::move(timers));
  }
  if (!registered) {
    raise_engine_error(registered.error());
    return false;
  }
  return true;
}

PyObject* check_timer(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  if (args != nullptr && PyTuple_GET_SIZE(args) != 0) {
    PyErr_SetString(PyExc_TypeError, "_check_timer() takes keyword arguments only");
    return nullptr;
  }
  std::optional<Definition> read = read_definition(kwargs);
  if (!read) return nullptr;
  const std::string& timezone = read->timezone;

  Ref definition = Ref::steal(PyDict_New());
  if (!definition) return nullptr;
  auto put = [&](const char* key, PyObject* made) {
    Ref value = Ref::steal(made);
    return value && PyDict_SetItemString(definition.get(), key, value.get()) == 0;
  };
  bool ok = std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, CronSchedule>) {
          return put("kind", PyUnicode_FromString("cron")) &&
                 put("cron", PyUnicode_FromStringAndSize(s.expr.data(), static_cast<Py_ssize_t>(s.expr.size())));
        } else if constexpr (std::is_same_v<S, EverySchedule>) {
          return put("kind", PyUnicode_FromString("every")) && put("seconds", PyLong_FromUnsignedLongLong(s.seconds));
        } else if constexpr (std::is_same_v<S, AfterSchedule>) {
          return put("kind", PyUnicode_FromString("after")) && put("seconds", PyLong_FromUnsignedLongLong(s.seconds));
        } else {
          return put("kind", PyUnicode_FromString("at")) && put("at", datetime_of_instant(s.at));
        }
      },
      read->schedule);
  ok = ok &&
       put("timezone", PyUnicode_FromStringAndSize(timezone.data(), static_cast<Py_ssize_t>(timezone.size()))) &&
       put("max_attempts", PyLong_FromUnsignedLong(read->retry.max_attempts));
  if (!ok) return nullptr;
  return definition.release();
}

PyObject* schedule(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  std::string name;
  bool name_from_keywords = false;
  if (!bind_name(args, kwargs, name, name_from_keywords)) return nullptr;

  const Py_ssize_t keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  if (keywords - (name_from_keywords ? 1 : 0) == 0) return raise_value_error("schedule() requires keyword args");

  Ref fn = keyword(kwargs, "fn");
  if (!fn) return raise_value_error("schedule() requires fn=<callable>");
  if (!PyCallable_Check(fn.get())) return raise_value_error("fn must be callable");

  std::string fn_name = callable_name(fn.get());

  std::optional<Definition> definition = read_definition(kwargs);
  if (!definition) return nullptr;

  std::optional<CatchUp> catch_up;
  if (!read_catch_up(kwargs, catch_up)) return nullptr;
  if (!warn_unknown_keywords(kwargs)) return nullptr;

  // Inspected here, before any lock of ours is taken: a signature may run
  // arbitrary code.
  const bool payload = takes_payload(fn.get());
  Registration registration{
      std::move(name),     std::move(definition->schedule), std::move(definition->timezone), definition->retry,
      std::move(catch_up), std::move(fn_name),              std::move(fn),                   payload,
  };

  while (true) {
    std::shared_ptr<Engine> engine;
    {
      GlobalStateLock lock;
      if (!lock.ok()) return nullptr;
      if (!lock->current) {
        // Registered with the engine when `start` opens it.
        lock->pending.push_back(std::move(registration));
        Py_RETURN_NONE;
      }
      engine = lock->current->engine;
    }
    // Registered without the global lock held, so that calls made from
    // several threads at once share the engine's log writes.
    std::vector<Registration> one;
    one.push_back(Registration{registration.name, registration.schedule, registration.timezone, registration.retry,
                               registration.catch_up, registration.fn_name, Ref::borrow(registration.callable.get()),
                               registration.takes_payload});
    if (register_with_engine(*engine, std::move(one))) Py_RETURN_NONE;
    // A shutdown that took this engine away meanwhile: the call counts as
    // made after it, and goes to the next engine (or its queue).
    GlobalStateLock lock;
    if (!lock.ok()) return nullptr;
    if (lock->current && lock->current->engine == engine) return nullptr;
    PyErr_Clear();
  }
}

}  // namespace vesk::py
