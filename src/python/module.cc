// The extension module `vesk`: a thin binding over the core library.
#include "py_ref.h"

#include <string>

#include "args.h"
#include "client.h"
#include "worker.h"
#include "errors.h"
#include "lifecycle.h"
#include "app_loop.h"
#include "cron_next.h"
#include "global_state.h"
#include "operations.h"
#include "run_log.h"
#include "registration.h"

namespace vesk::py {
namespace {

// The same two parameters as `start`, so `astart` rejects a bad call when it is made instead of
// when its awaitable runs.
constexpr Parameter kStartParams[] = {{"data_dir", false}, {"standby", false}};
constexpr Parameter kTimeoutParam[] = {{"timeout", false}};
constexpr Parameter kNameParam[] = {{"name", true}};

// `asyncio.to_thread(function, *args, **kwargs)`: the awaitable that calls
// `function` as the twin was called, on a worker thread. `kwargs` may be
// null.
PyObject* to_thread(PyObject* function, PyObject* args, PyObject* kwargs) {
  Ref runner = import_attribute("asyncio", "to_thread");
  if (!runner) return nullptr;
  // `PyTuple_SET_ITEM` steals a reference, so each item gets a new one. For example, args `("x",)`
  // become `(function, "x")`, and `kwargs` is passed through untouched; `PyObject_Call` accepts it
  // as null.
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  Ref call = Ref::steal(PyTuple_New(count + 1));
  if (!call) return nullptr;
  PyTuple_SET_ITEM(call.get(), 0, Py_NewRef(function));
  for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(call.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  return PyObject_Call(runner.get(), call.get(), kwargs);
}

// The twin's counterpart as the module has it now: a program (or its
// tests) that replaces `vesk.status` gets the replacement from `astatus`.
Ref counterpart_of(PyObject* module, const char* counterpart) {
  // Looked up at each call rather than bound once. If the attribute has been deleted, this returns
  // null with AttributeError set.
  return Ref::steal(PyObject_GetAttrString(module, counterpart));
}

// `to_thread` of the counterpart, called as the twin was.
PyObject* counterpart_to_thread(PyObject* module, const char* counterpart, PyObject* args, PyObject* kwargs) {
  Ref function = counterpart_of(module, counterpart);
  if (!function) return nullptr;
  return to_thread(function.get(), args, kwargs);
}

PyObject* astart(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* bound[2];
  if (!bind_arguments("astart", kStartParams, 1, args, kwargs, bound)) return nullptr;
  // Only the type and UTF-8 of `data_dir` are checked here, and the decoded text is thrown away;
  // `start` decodes it again on the worker thread.
  if (bound[0] != nullptr && bound[0] != Py_None) {
    std::string checked;
    if (!utf8_of(bound[0], "data_dir", checked)) return nullptr;
  }
  Ref start = counterpart_of(module, "start");
  if (!start) return nullptr;
  // The loop that awaits astart is the program's; start itself runs on a
  // worker thread, where no loop runs, and is told about it there.
  if (Ref loop = running_loop()) {
    start = with_awaiting_loop(start.get(), loop.get());
    if (!start) return nullptr;
  }
  // The caller's own args and kwargs are forwarded, not the bound values, so `start` binds them
  // exactly as a direct call would.
  return to_thread(start.get(), args, kwargs);
}

PyObject* ashutdown(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  // Same parameter and 5.0 default as `shutdown`. `seconds` is parsed only so a badly typed
  // timeout raises here; `shutdown` parses it again from the forwarded arguments.
  if (!bind_arguments("ashutdown", kTimeoutParam, args, kwargs, bound)) return nullptr;
  double seconds = 5.0;
  if (!bind_seconds(bound[0], "timeout", seconds)) return nullptr;
  return counterpart_to_thread(module, "shutdown", args, kwargs);
}

// The awaitable twin of a one-name module function.
template <const char* kTwin, const char* kFunction>
PyObject* awaitable_by_name(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_arguments(kTwin, kNameParam, args, kwargs, bound)) return nullptr;
  std::string checked;
  if (!utf8_of(bound[0], "name", checked)) return nullptr;
  return counterpart_to_thread(module, kFunction, args, kwargs);
}

// Named char arrays rather than literals, because a string literal cannot be a template argument.
// Each pair feeds one `awaitable_by_name` instantiation in the method table.
constexpr char kStatus[] = "status";
constexpr char kAstatus[] = "astatus";
constexpr char kPause[] = "pause";
constexpr char kApause[] = "apause";
constexpr char kResume[] = "resume";
constexpr char kAresume[] = "aresume";
constexpr char kCancel[] = "cancel";
constexpr char kAcancel[] = "acancel";
constexpr char kTrigger[] = "trigger";
constexpr char kAtrigger[] = "atrigger";

// `name` is required and `limit` optional, as in `history(name, limit=None)`. `ahistory` checks
// only `name` and leaves `limit` to `history`.
constexpr Parameter kHistoryParam[] = {{"name", true}, {"limit", false}};

PyObject* ahistory(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* bound[2];
  if (!bind_arguments("ahistory", kHistoryParam, args, kwargs, bound)) return nullptr;
  std::string checked;
  if (!utf8_of(bound[0], "name", checked)) return nullptr;
  return counterpart_to_thread(module, "history", args, kwargs);
}

PyObject* alist(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* none[1];
  // An empty parameter list, so any argument at all makes `alist` fail before a thread is used.
  if (!bind_arguments("alist", std::span<const Parameter>(), args, kwargs, std::span<PyObject*>(none, 0))) {
    return nullptr;
  }
  return counterpart_to_thread(module, "list", args, kwargs);
}

// Called by `atexit` before the interpreter finalizes.
PyObject* at_exit(PyObject*, PyObject*) {
  // Marks the process as exiting and stops a current engine with a zero timeout, so no engine
  // thread calls into a finalizing interpreter.
  stop_at_exit();
  Py_RETURN_NONE;
}

// Each docstring's first line followed by `--` and a blank line is CPython's text-signature form,
// which gives `inspect.signature` the parameters. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"schedule", with_keywords<schedule>(), METH_VARARGS | METH_KEYWORDS, "schedule(name, **kwargs)\n--\n\n"},
    {"start", with_keywords<start>(), METH_VARARGS | METH_KEYWORDS, "start(data_dir=None, *, standby=False)\n--\n\n"},
    {"astart", with_keywords<astart>(), METH_VARARGS | METH_KEYWORDS, "astart(data_dir=None, *, standby=False)\n--\n\n"},
    {"shutdown", with_keywords<shutdown>(), METH_VARARGS | METH_KEYWORDS, "shutdown(timeout=5.0)\n--\n\n"},
    {"ashutdown", with_keywords<ashutdown>(), METH_VARARGS | METH_KEYWORDS, "ashutdown(timeout=5.0)\n--\n\n"},
    {"status", with_keywords<status>(), METH_VARARGS | METH_KEYWORDS, "status(name)\n--\n\n"},
    {"astatus", with_keywords<awaitable_by_name<kAstatus, kStatus>>(), METH_VARARGS | METH_KEYWORDS,
     "astatus(name)\n--\n\n"},
    {"list", with_keywords<list>(), METH_VARARGS | METH_KEYWORDS, "list()\n--\n\n"},
    {"alist", with_keywords<alist>(), METH_VARARGS | METH_KEYWORDS, "alist()\n--\n\n"},
    {"pause", with_keywords<pause>(), METH_VARARGS | METH_KEYWORDS, "pause(name)\n--\n\n"},
    {"apause", with_keywords<awaitable_by_name<kApause, kPause>>(), METH_VARARGS | METH_KEYWORDS,
     "apause(name)\n--\n\n"},
    {"resume", with_keywords<resume>(), METH_VARARGS | METH_KEYWORDS, "resume(name)\n--\n\n"},
    {"aresume", with_keywords<awaitable_by_name<kAresume, kResume>>(), METH_VARARGS | METH_KEYWORDS,
     "aresume(name)\n--\n\n"},
    {"cancel", with_keywords<cancel>(), METH_VARARGS | METH_KEYWORDS, "cancel(name)\n--\n\n"},
    {"acancel", with_keywords<awaitable_by_name<kAcancel, kCancel>>(), METH_VARARGS | METH_KEYWORDS,
     "acancel(name)\n--\n\n"},
    {"trigger", with_keywords<trigger>(), METH_VARARGS | METH_KEYWORDS, "trigger(name)\n--\n\n"},
    {"atrigger", with_keywords<awaitable_by_name<kAtrigger, kTrigger>>(), METH_VARARGS | METH_KEYWORDS,
     "atrigger(name)\n--\n\n"},
    {"history", with_keywords<history>(), METH_VARARGS | METH_KEYWORDS, "history(name, limit=None)\n--\n\n"},
    {"ahistory", with_keywords<ahistory>(), METH_VARARGS | METH_KEYWORDS, "ahistory(name, limit=None)\n--\n\n"},
    {"engine", with_keywords<engine_health>(), METH_VARARGS | METH_KEYWORDS, "engine()\n--\n\n"},
    {"cron_next", with_keywords<cron_next>(), METH_VARARGS | METH_KEYWORDS,
     "cron_next(expr, timezone='UTC', since=None, count=1)\n--\n\n"},
    {"_check_timer", with_keywords<check_timer>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Kept static because the function object built from it in `exec_module` refers to this definition
// for as long as `atexit` holds it.
PyMethodDef at_exit_method = {"_vesk_at_exit", at_exit, METH_NOARGS, nullptr};

// Adapts a plain `void()` hook to a METH_NOARGS callable that returns None.
template <void (*hook)()>
PyObject* fork_hook(PyObject*, PyObject*) {
  hook();
  Py_RETURN_NONE;
}

// Indices 0 to 2 must stay in this order: `register_fork_hooks` passes them as `before`,
// `after_in_parent` and `after_in_child` respectively.
PyMethodDef fork_methods[] = {
    {"_vesk_before_fork", fork_hook<before_fork>, METH_NOARGS, nullptr},
    {"_vesk_after_fork_in_parent", fork_hook<after_fork_in_parent>, METH_NOARGS, nullptr},
    {"_vesk_after_fork_in_child", fork_hook<after_fork_in_child>, METH_NOARGS, nullptr},
};

// The child of os.fork() starts without the parent's engine.
bool register_fork_hooks() {
  Ref register_at_fork = import_attribute("os", "register_at_fork");
  if (!register_at_fork) return false;
  Ref hooks[3];
  for (int i = 0; i < 3; ++i) {
    hooks[i] = Ref::steal(PyCFunction_New(&fork_methods[i], nullptr));
    if (!hooks[i]) return false;
  }
  // `os.register_at_fork` takes only keyword arguments, hence the empty positional tuple.
  Ref args = Ref::steal(PyTuple_New(0));
  Ref keywords = Ref::steal(Py_BuildValue("{s:O,s:O,s:O}", "before", hooks[0].get(), "after_in_parent",
                                          hooks[1].get(), "after_in_child", hooks[2].get()));
  if (!args || !keywords) return false;
  Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), keywords.get()));
  // Null means the call raised; `exec_module` then fails the import with that exception still set.
  return static_cast<bool>(done);
}

int exec_module(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", VESK_VERSION) < 0) return -1;
  // Either failure leaves an exception set, and returning -1 makes the import of `vesk` fail.
  if (!install_null_handler() || !register_fork_hooks()) return -1;
  Ref client = Ref::steal(make_client_type(module));
  // `PyModule_AddObjectRef` does not steal, so the `Ref` still drops its own reference on return.
  if (!client || PyModule_AddObjectRef(module, "Client", client.get()) < 0) return -1;
  Ref worker = Ref::steal(make_worker_type(module));
  if (!worker || PyModule_AddObjectRef(module, "Worker", worker.get()) < 0) return -1;
  // A running engine must stop calling into Python before the interpreter
  // goes away; `atexit` runs while it is still whole.
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref hook = Ref::steal(PyCFunction_New(&at_exit_method, nullptr));
  if (!hook) return -1;
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return registered ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vesk", "", 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vesk::py

// Multi-phase initialization: this returns only the definition, and Python then creates the module
// and runs `exec_module` on it.
PyMODINIT_FUNC PyInit_vesk() { return PyModuleDef_Init(&vesk::py::module_def); }
