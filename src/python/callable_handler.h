// A Python callable as the engine's TimerHandler.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/timer_handler.h"
#include "py_ref.h"
#include "run_log.h"

namespace vesk::py {

class PyCallableHandler final : public TimerHandler {
 public:
  // `payload`: the call form, from `takes_payload` at registration.
  PyCallableHandler(std::string fn_name, Ref callable, bool payload);
  ~PyCallableHandler() override;

  std::string name() const override { return fn_name_; }

  // Takes the interpreter lock and this handler's lock, calls the callable
  // (with {"timer_id", "run_id"} when it takes an argument), and runs a
  // returned coroutine to completion on a fresh event loop.
  // A raised exception becomes its `python_error_text`.
  std::expected<void, std::string> call(const std::string& timer_id, const std::string& run_id) override;
  // Logs the failure to the "vesk.runs" logger: ERROR with the exception's
  // traceback, then WARNING for the retry or the dead run.
  void failed(const Failure& failure) override;

 private:
  const std::string fn_name_;
  std::mutex mutex_;  // serialises runs of this timer; never waited for with the interpreter lock held
  Ref callable_;
  const bool takes_payload_;
  // Exceptions of failed calls by run id, until `failed` logs them; under
  // the interpreter lock.
  std::unordered_map<std::string, Ref> raised_;
};

// Whether the callable takes a positional argument, from its signature
// (inspect.signature). A callable whose signature cannot be read, or reads
// oddly, is called bare; errors are discarded. Inspecting a signature costs
// more than calling a small function (and the first one imports inspect),
// so it is done once, when the function is registered. Needs the
// interpreter lock; runs arbitrary code, so call it without vesk's locks.
bool takes_payload(PyObject* callable);

// Calls `callable` with `argument` (no argument when null); a returned
// coroutine is run to completion on the program's loop (with
// `on_app_loop`, when it runs) or on a fresh event loop on this thread.
// Nothing on success, else the failure text of what raised (the exception
// itself to `raised` when given). Needs the interpreter lock.
std::expected<void, std::string> call_to_completion(PyObject* callable, PyObject* argument, Ref* raised = nullptr,
                                                    bool on_app_loop = false);

// The pending exception, taken off the indicator, as failure text; the
// exception itself goes to `raised` when given.
std::string take_error_text(Ref* raised = nullptr);

// "<type qualname>: <str(exception)>", or "...: <exception str() failed>".
// Needs the interpreter lock.
std::string python_error_text(PyObject* exception);

}  // namespace vesk::py
