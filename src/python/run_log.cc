/*
 * Writes the module's records through Python's logging. Each record looks up its logger by name,
 * finds the level method and calls it with a %-style format and its arguments, then clears any
 * error so that logging never fails the caller. Run failures are logged by a thread that already
 * holds the interpreter lock. Engine lines take the lock themselves through Gil and are skipped
 * once the process is exiting or the interpreter is finalizing.
 */
#include "run_log.h"

#include <cxxabi.h>

#include "time/instant.h"

namespace vesk::py {
namespace {

// Invalid UTF-8 bytes become backslash escapes instead of failing the decode, so a malformed id
// still shows up in the record.
Ref text(const std::string& value) {
  return Ref::steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "backslashreplace"));
}

// logging is imported on every call; on failure the result is null with the error left set.
Ref logger(const char* name) {
  Ref get_logger = import_attribute("logging", "getLogger");
  if (!get_logger) return Ref();
  return Ref::steal(PyObject_CallFunction(get_logger.get(), "s", name));
}

// logger.<method>(message, *args, exc_info=..., extra=...); errors dropped.
void emit(const char* name, const char* method, Ref args, PyObject* exc_info, PyObject* extra) {
  Ref log = logger(name);
  Ref function = log ? Ref::steal(PyObject_GetAttrString(log.get(), method)) : Ref();
  Ref keywords = Ref::steal(PyDict_New());
  // The call is made only when every piece exists and the optional keywords went in; otherwise
  // nothing is logged and the error is cleared below.
  if (function && args && keywords &&
      (exc_info == nullptr || PyDict_SetItemString(keywords.get(), "exc_info", exc_info) == 0) &&
      (extra == nullptr || PyDict_SetItemString(keywords.get(), "extra", extra) == 0)) {
    // The result is unused; holding it in a Ref only releases it at the end of the scope.
    Ref done = Ref::steal(PyObject_Call(function.get(), args.get(), keywords.get()));
  }
  PyErr_Clear();  // a program's logging never decides a run's outcome
}

}  // namespace

bool install_null_handler() {
  Ref root = logger("vesk");
  if (!root) return false;
  Ref null_handler = import_attribute("logging", "NullHandler");
  if (!null_handler) return false;
  Ref handler = Ref::steal(PyObject_CallNoArgs(null_handler.get()));
  if (!handler) return false;
  Ref added = Ref::steal(PyObject_CallMethod(root.get(), "addHandler", "O", handler.get()));
  return static_cast<bool>(added);
}

void log_run_failure(const TimerHandler::Failure& failure, PyObject* exception) {
  Ref timer = text(failure.timer_id);
  Ref run = text(failure.run_id);
  Ref error = text(failure.error);
  // If any text fails to decode, no record is written at all.
  if (!timer || !run || !error) {
    PyErr_Clear();
    return;
  }
  // The run's coordinates as record attributes, for structured handlers.
  Ref extra = Ref::steal(Py_BuildValue("{s:O,s:O,s:I}", "timer", timer.get(), "run_id", run.get(), "attempt",
                                       failure.attempt));
  // Passing the raised exception as exc_info attaches its traceback; with a null exception the
  // keyword is left out.
  emit("vesk.runs", "error",
       Ref::steal(Py_BuildValue("(sOOIIO)", "timer %s: run %s failed (attempt %d of %d): %s", timer.get(), run.get(),
                                failure.attempt, failure.max_attempts, error.get())),
       exception, extra.get());
  // With retry_at set, the next attempt number is shown: after attempt 2 of 5 the warning says
  // attempt 3 of 5. Without it, the run is reported dead.
  if (failure.retry_at) {
    Ref at = text(format_rfc3339(*failure.retry_at));
    emit("vesk.runs", "warning",
         Ref::steal(Py_BuildValue("(sOOOII)", "timer %s: run %s will be retried at %s (attempt %d of %d)",
                                  timer.get(), run.get(), at.get(), failure.attempt + 1, failure.max_attempts)),
         nullptr, extra.get());
  } else {
    emit("vesk.runs", "warning",
         Ref::steal(Py_BuildValue("(sOOI)", "timer %s: run %s is dead after attempt %d", timer.get(), run.get(),
                                  failure.attempt)),
         nullptr, extra.get());
  }
}

namespace {

// One line to the vesk.engine logger, from an engine thread.
void log_engine_line(const char* method, const char* format, const std::string& detail) {
  // This check runs before Gil is built, because once the process is exiting an engine thread must
  // not try to take the interpreter lock.
  if (exiting() || interpreter_finalizing()) return;
  try {
    Gil gil;
    if (Ref why = text(detail)) {
      emit("vesk.engine", method, Ref::steal(Py_BuildValue("(sO)", format, why.get())), nullptr, nullptr);
    }
    PyErr_Clear();
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter finalizes and ended this thread
  }
}

}  // namespace

void log_engine_stop(const std::string& reason) { log_engine_line("critical", "engine stopped: %s", reason); }

void log_takeover(const std::string& data_dir) {
  log_engine_line("info", "this process took the data directory over and runs its timers: %s", data_dir);
}

void log_takeover_failure(const std::string& error) {
  log_engine_line("critical", "this process could not take the data directory over: %s", error);
}

void log_compaction_failure(const std::string& error) {
  log_engine_line("warning", "automatic compaction failed (tried again in a minute at the earliest): %s", error);
}

}  // namespace vesk::py
