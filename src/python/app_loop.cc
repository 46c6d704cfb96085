#include "app_loop.h"

#include <utility>

#include "callable_handler.h"

namespace vesk::py {
namespace {

// A strong reference, under the interpreter lock; never freed at exit.
PyObject* g_app_loop = nullptr;

// How often a wait for a coroutine looks whether its loop still runs.
constexpr double kLoopCheckSeconds = 0.25;

// Whether `loop.method()` is true; false on any error.
bool asks(PyObject* loop, const char* method) {
  Ref answer = Ref::steal(PyObject_CallMethod(loop, method, nullptr));
  const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (truth < 0) PyErr_Clear();
  return truth == 1;
}

bool usable(PyObject* loop) { return asks(loop, "is_running") && !asks(loop, "is_closed"); }

// The loop named by the `with_awaiting_loop` call in progress on this
// thread (borrowed from its wrapper, which lives throughout the call).
thread_local PyObject* t_awaiting_loop = nullptr;

// Names a loop for this thread for a scope; the enclosing one comes back
// afterwards, so that nested wrappers name theirs for their own call only.
class AwaitingLoopScope {
 public:
  explicit AwaitingLoopScope(PyObject* loop) : enclosing_(std::exchange(t_awaiting_loop, loop)) {}
  ~AwaitingLoopScope() { t_awaiting_loop = enclosing_; }
  AwaitingLoopScope(const AwaitingLoopScope&) = delete;
  AwaitingLoopScope& operator=(const AwaitingLoopScope&) = delete;

 private:
  PyObject* enclosing_;
};

// The wrapper's `self` is the tuple (function, loop).
PyObject* call_with_awaiting_loop(PyObject* self, PyObject* args, PyObject* kwargs) {
  AwaitingLoopScope scope(PyTuple_GET_ITEM(self, 1));
  return PyObject_Call(PyTuple_GET_ITEM(self, 0), args, kwargs);
}

PyMethodDef with_awaiting_loop_method = {
    "_with_awaiting_loop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_with_awaiting_loop)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

Ref with_awaiting_loop(PyObject* function, PyObject* loop) {
  Ref self = Ref::steal(PyTuple_Pack(2, function, loop));
  if (!self) return Ref();
  return Ref::steal(PyCFunction_New(&with_awaiting_loop_method, self.get()));
}

Ref loop_for_start() {
  if (t_awaiting_loop != nullptr) return Ref::borrow(t_awaiting_loop);
  return running_loop();
}

Ref running_loop() {
  Ref get = import_attribute("asyncio", "_get_running_loop");
  Ref loop = get ? Ref::steal(PyObject_CallNoArgs(get.get())) : Ref();
  if (!loop) {
    PyErr_Clear();
    return Ref();
  }
  if (loop.get() == Py_None) return Ref();
  return loop;
}

void set_app_loop(PyObject* loop) {
  PyObject* old = g_app_loop;
  g_app_loop = Py_XNewRef(loop);
  Py_XDECREF(old);
}

std::optional<std::expected<void, std::string>> run_on_app_loop(PyObject* coroutine, Ref* raised) {
  if (g_app_loop == nullptr) return std::nullopt;
  Ref loop = Ref::borrow(g_app_loop);
  if (!usable(loop.get())) return std::nullopt;
  // On the loop's own thread the loop cannot run while this call waits.
  if (Ref here = running_loop(); here && here.get() == loop.get()) return std::nullopt;

  Ref submit = import_attribute("asyncio", "run_coroutine_threadsafe");
  Ref future = submit ? Ref::steal(PyObject_CallFunctionObjArgs(submit.get(), coroutine, loop.get(), nullptr)) : Ref();
  if (!future) return std::unexpected(take_error_text(raised));
  Ref timeout = Ref::steal(PyFloat_FromDouble(kLoopCheckSeconds));
  if (!timeout) return std::unexpected(take_error_text(raised));
  while (true) {
    // result(timeout) lets the interpreter lock go while it waits.
    Ref result = Ref::steal(PyObject_CallMethod(future.get(), "result", "O", timeout.get()));
    if (result) return std::expected<void, std::string>{};
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    // Done: whatever was raised is the coroutine's own (a TimeoutError too);
    // otherwise the wait timed out.
    if (asks(future.get(), "done")) {
      PyErr_SetRaisedException(exception.release());
      return std::unexpected(take_error_text(raised));
    }
    if (!usable(loop.get())) {
      Ref cancelled = Ref::steal(PyObject_CallMethod(future.get(), "cancel", nullptr));
      if (!cancelled) PyErr_Clear();
      return std::unexpected(std::string("the application's event loop stopped before the coroutine finished"));
    }
  }
}

}  // namespace vesk::py
