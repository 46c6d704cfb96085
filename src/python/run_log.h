// The module's records in Python's `logging`: the "vesk" logger carries a
// NullHandler, so nothing is printed unless the program configures logging.
//   vesk.runs    ERROR for a failed attempt (with its traceback), WARNING
//                for the retry it gets or the run declared dead;
//   vesk.engine  CRITICAL when the engine stops without its program asking,
//                WARNING when an automatic compaction fails, INFO when a
//                standby takes the data directory over.
#pragma once

#include <string>

#include "engine/timer_handler.h"
#include "py_ref.h"

namespace vesk::py {

// Gives the "vesk" logger its NullHandler. Needs the interpreter lock; false
// with an exception set on failure.
bool install_null_handler();

// Logs a failed attempt; `exception` (may be null) is what the function
// raised. Needs the interpreter lock; never leaves an exception set.
void log_run_failure(const TimerHandler::Failure& failure, PyObject* exception);

// Logs that the engine stopped by itself, with the reason. Takes the
// interpreter lock unless the process is exiting.
void log_engine_stop(const std::string& reason);

// Logs (INFO, vesk.engine) that a standby took the data directory over, and
// (CRITICAL) that it could not. Need the interpreter lock or take it.
void log_takeover(const std::string& data_dir);
void log_takeover_failure(const std::string& error);

// Logs (WARNING, vesk.engine) that an automatic compaction failed. Takes the
// interpreter lock unless the process is exiting.
void log_compaction_failure(const std::string& error);

}  // namespace vesk::py
