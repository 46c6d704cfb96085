/*
 * Gives Python a Worker type that keeps a name-to-function registry, fills it through decorator
 * objects, and carries out runs handed out by the remote service. Worker.task(name) returns a
 * decorator holding a reference to the worker, and calling that decorator with a function stores
 * the function under the name, replacing any earlier one. Each run_once posts a registration with
 * all names, polls with the given timeout, passes the payload to the registered function through
 * call_to_completion, and posts succeed or fail with the run's fencing token. run repeats run_once
 * until an error or a raised signal. The registry mutex guards only map access and is never held
 * while Python code runs.
 */
#include "worker.h"

#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "args.h"
#include "callable_handler.h"
#include "errors.h"
#include "json_convert.h"
#include "lifecycle.h"
#include "service_call.h"
#include "time/instant.h"

namespace vesk::py {
namespace {

// Used for the registration and report exchanges; the poll uses the caller's timeout instead.
constexpr auto kExchangeLimit = std::chrono::seconds(30);
// Poll timeout of every run iteration, and of run_once when no timeout is given.
constexpr double kDefaultPollSeconds = 20.0;

// Task name -> function, owned by the worker; its decorators keep the worker.
// The mutex is only ever taken with the interpreter lock held and never across
// Python code, so the garbage collector's walk needs no lock of its own.
struct TaskRegistry {
  // mutable so that names() can lock it on a const registry.
  mutable std::mutex mutex;
  // Each Ref owns a reference to its function; worker_traverse reports them to the collector and
  // worker_clear swaps them out.
  std::map<std::string, Ref> tasks;

  // The registered names as a JSON array, for the registration and poll bodies.
  json::Value names() const {
    // std::map iterates in key order, so the array is sorted by name: tasks "b" and "a" give
    // ["a","b"].
    std::lock_guard lock(mutex);
    json::Array out;
    for (const auto& [name, fn] : tasks) out.emplace_back(name);
    return out;
  }
};

// The C++ members after PyObject_HEAD are built by placement new in worker_new and destroyed by
// hand in worker_dealloc, because tp_alloc runs no C++ constructors.
struct WorkerObject {
  PyObject_HEAD
  std::string server;
  std::string token;
  std::string worker_id;
  remote::TlsTrust trust;
  TaskRegistry registry;
};

// worker is a strong reference, so the registry reached through registry_of outlives every
// decorator that writes to it.
struct DecoratorObject {
  PyObject_HEAD
  Ref worker;
  std::string name;
};

// The cast holds because worker_task, a Worker method, sets decorator->worker from its own self.
TaskRegistry& registry_of(const DecoratorObject* decorator) {
  return reinterpret_cast<WorkerObject*>(decorator->worker.get())->registry;
}

PyTypeObject* g_decorator_type = nullptr;  // made with the module, never freed

// On failure call_service has already set a Python exception and returns nullopt, which every
// caller passes up as a null return.
std::optional<json::Value> post(const WorkerObject* self, const std::string& path, const json::Value& body,
                                std::chrono::nanoseconds limit) {
  return call_service(self->server, self->token, self->trust, "POST", path, &body, limit);
}

// The body carries a 30-second lease, the current task names and the worker id. It is sent before
// every poll, so names added since the last poll are announced; true only when the exchange
// succeeded.
bool send_registration(const WorkerObject* self) {
  json::Object body;
  body.emplace("lease_seconds", json::Value(std::uint64_t{30}));
  body.emplace("tasks", self->registry.names());
  body.emplace("worker_id", json::Value(self->worker_id));
  return post(self, "/v1/workers/register", json::Value(std::move(body)), kExchangeLimit).has_value();
}

// Returns False when the poll answer is JSON null, True once a run was executed and its report
// posted, and null with an exception set otherwise.
PyObject* worker_run_once_seconds(WorkerObject* self, double seconds) {
  const auto limit = timeout_of(seconds);
  if (!limit) return nullptr;
  if (!send_registration(self)) return nullptr;
  json::Object poll_body;
  poll_body.emplace("tasks", self->registry.names());
  poll_body.emplace("worker_id", json::Value(self->worker_id));
  auto run = post(self, "/v1/workers/poll", json::Value(std::move(poll_body)), *limit);
  if (!run) return nullptr;
  if (run->is<std::nullptr_t>()) Py_RETURN_FALSE;

  // A missing or non-string member becomes "", so a run without a task name fails the registry
  // lookup below.
  const auto text_member = [&](const char* key) {
    const json::Value* v = run->find(key);
    return v != nullptr && v->is<std::string>() ? v->as<std::string>() : std::string();
  };
  const std::string task = text_member("task");
  const std::string run_id = text_member("run_id");
  // Stays 0 when absent or not an unsigned integer; it is echoed unchanged in the report.
  std::uint64_t fencing_token = 0;
  if (const json::Value* v = run->find("fencing_token"); v != nullptr && v->is<std::uint64_t>()) {
    fencing_token = v->as<std::uint64_t>();
  }
  const json::Value* payload_value = run->find("payload");
  // A missing payload is converted from a default-constructed json::Value instead.
  Ref payload = Ref::steal(json_to_python(payload_value != nullptr ? *payload_value : json::Value()));
  if (!payload) return nullptr;

  // fn takes its own reference under the lock, so the lock is dropped before Python code runs and
  // a decorator replacing the entry meanwhile cannot free the function mid-call.
  Ref fn;
  {
    std::lock_guard lock(self->registry.mutex);
    if (const auto it = self->registry.tasks.find(task); it != self->registry.tasks.end()) {
      fn = Ref::borrow(it->second.get());
    }
  }
  // Nothing is reported to the service for this run; the caller only gets RuntimeError.
  if (!fn) return raise_runtime_error("task " + task + " is not registered");

  // An error text from the call goes into the report's "error" member and selects the fail path.
  const std::expected<void, std::string> outcome = call_to_completion(fn.get(), payload.get());
  const bool failure = !outcome.has_value();
  json::Object report;
  if (failure) report.emplace("error", json::Value(outcome.error()));
  report.emplace("fencing_token", json::Value(fencing_token));
  report.emplace("worker_id", json::Value(self->worker_id));
  // Example: run_id "r1" after a failed call gives "/v1/runs/r1/fail".
  const std::string path = "/v1/runs/" + run_id + (failure ? "/fail" : "/succeed");
  // The task has already run here; a failed report still returns null with call_service's
  // exception.
  if (!post(self, path, json::Value(std::move(report)), kExchangeLimit)) return nullptr;
  Py_RETURN_TRUE;
}

PyObject* worker_run_once(PyObject* object, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParams[] = {{"timeout", false}};
  PyObject* bound[1];
  if (!bind_arguments("run_once", kParams, args, kwargs, bound)) return nullptr;
  double seconds = kDefaultPollSeconds;
  // bind_seconds leaves kDefaultPollSeconds in place when no timeout was bound.
  if (!bind_seconds(bound[0], "timeout", seconds)) return nullptr;
  return worker_run_once_seconds(reinterpret_cast<WorkerObject*>(object), seconds);
}

// Never returns normally: each pass registers and polls again, and True or False from run_once is
// discarded.
PyObject* worker_run(PyObject* object, PyObject* args, PyObject* kwargs) {
  PyObject* none[1];
  if (!bind_arguments("run", std::span<const Parameter>(), args, kwargs, std::span<PyObject*>(none, 0))) {
    return nullptr;
  }
  while (true) {
    Ref done = Ref::steal(worker_run_once_seconds(reinterpret_cast<WorkerObject*>(object), kDefaultPollSeconds));
    if (!done) return nullptr;
    // PyErr_CheckSignals runs Python signal handlers; when one raises, as the default SIGINT
    // handler does with KeyboardInterrupt, it returns -1.
    if (PyErr_CheckSignals() < 0) return nullptr;  // Ctrl-C ends the loop
  }
}

PyObject* worker_register(PyObject* object, PyObject* args, PyObject* kwargs) {
  PyObject* none[1];
  if (!bind_arguments("register", std::span<const Parameter>(), args, kwargs, std::span<PyObject*>(none, 0))) {
    return nullptr;
  }
  // The same registration run_once sends, without polling.
  if (!send_registration(reinterpret_cast<WorkerObject*>(object))) return nullptr;
  Py_RETURN_NONE;
}

// Registers nothing itself; the returned decorator records the name and a new reference to the
// worker until it is called with a function.
PyObject* worker_task(PyObject* object, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParams[] = {{"name", true}};
  PyObject* bound[1];
  if (!bind_arguments("task", kParams, args, kwargs, bound)) return nullptr;
  std::string name;
  if (!utf8_of(bound[0], "name", name)) return nullptr;
  // g_decorator_type exists because make_worker_type creates it before the Worker type that owns
  // this method.
  PyObject* decorator = g_decorator_type->tp_alloc(g_decorator_type, 0);
  if (decorator == nullptr) return nullptr;
  auto* d = reinterpret_cast<DecoratorObject*>(decorator);
  // Placement new, since the memory from tp_alloc holds no constructed std::string or Ref.
  new (&d->worker) Ref(Ref::borrow(object));
  new (&d->name) std::string(std::move(name));
  return decorator;
}

// Returns the function itself with a new reference, so a decorated definition keeps its plain
// function; a second decoration under the same name replaces the first entry.
PyObject* decorator_call(PyObject* object, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParams[] = {{"fn", true}};
  PyObject* bound[1];
  if (!bind_arguments("__call__", kParams, args, kwargs, bound)) return nullptr;
  auto* self = reinterpret_cast<DecoratorObject*>(object);
  Ref replaced;
  {
    TaskRegistry& registry = registry_of(self);
    std::lock_guard lock(registry.mutex);
    // operator[] inserts an empty Ref for a new name, in which case replaced stays empty.
    Ref& slot = registry.tasks[self->name];
    replaced = std::move(slot);
    slot = Ref::borrow(bound[0]);
  }
  // `replaced` goes here, outside the registry lock: its release may run Python code.
  return Py_NewRef(bound[0]);
}

// Reports the heap type and the owned worker, so a cycle through the worker's registry can be
// found by the collector.
int decorator_traverse(PyObject* object, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(reinterpret_cast<DecoratorObject*>(object)->worker.get());
  return 0;
}

// Untracks first so the collector never traverses half-destroyed members; the type's reference,
// held by each instance of a heap type, is dropped last.
void decorator_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<DecoratorObject*>(object);
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  self->worker.~Ref();
  self->name.~basic_string();
  type->tp_free(object);
  Py_DECREF(type);
}

// Empty members are constructed here so worker_dealloc stays valid even when __init__ never runs
// or fails.
PyObject* worker_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* self = reinterpret_cast<WorkerObject*>(object);
  new (&self->server) std::string();
  new (&self->token) std::string();
  new (&self->worker_id) std::string();
  new (&self->trust) remote::TlsTrust();
  new (&self->registry) TaskRegistry();
  return object;
}

// Everything is parsed into locals first; self changes only after all arguments and the CA file
// succeed, so a failed second __init__ leaves the earlier settings.
int worker_init(PyObject* object, PyObject* args, PyObject* kwargs) {
  static constexpr Parameter kParams[] = {{"server", true}, {"token", true}, {"worker_id", false}, {"ca_file", false}};
  PyObject* bound[4];
  // The 3 admits only server, token and worker_id by position, making ca_file keyword-only as the
  // docstring shows.
  if (!bind_arguments("Worker", kParams, 3, args, kwargs, bound)) return -1;
  auto* self = reinterpret_cast<WorkerObject*>(object);
  std::string server, token, worker_id;
  if (!utf8_of(bound[0], "server", server) || !utf8_of(bound[1], "token", token)) return -1;
  if (bound[2] != nullptr && bound[2] != Py_None) {
    if (!utf8_of(bound[2], "worker_id", worker_id)) return -1;
  } else {
    // The id is the current time in nanoseconds, computed in 128 bits to avoid overflow: 1 second
    // and 5 nanos give "worker_1000000005"; a value outside int64 becomes "worker_0".
    const Instant now = Instant::now();
    __int128 nanos = static_cast<__int128>(now.seconds) * 1'000'000'000 + now.nanos;
    if (nanos > INT64_MAX || nanos < INT64_MIN) nanos = 0;
    worker_id = "worker_" + std::to_string(static_cast<std::int64_t>(nanos));
  }
  auto trust = trust_of(bound[3]);
  if (!trust) return -1;
  self->server = std::move(server);
  self->token = std::move(token);
  self->worker_id = std::move(worker_id);
  self->trust = std::move(*trust);
  return 0;
}

// Reads the map without the registry mutex, which the TaskRegistry comment allows.
int worker_traverse(PyObject* object, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(object));
  for (const auto& [name, fn] : reinterpret_cast<WorkerObject*>(object)->registry.tasks) Py_VISIT(fn.get());
  return 0;
}

// Swapping into a local empties the registry under the lock; the references are released at
// return, after the lock is gone.
int worker_clear(PyObject* object) {
  TaskRegistry& registry = reinterpret_cast<WorkerObject*>(object)->registry;
  std::map<std::string, Ref> dropped;
  {
    std::lock_guard lock(registry.mutex);
    dropped.swap(registry.tasks);
  }
  return 0;  // `dropped` goes here, outside the registry lock: releases may run Python code
}

// worker_clear runs before the member destructors so function releases happen while the worker is
// still whole.
void worker_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<WorkerObject*>(object);
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  worker_clear(object);
  self->server.~basic_string();
  self->token.~basic_string();
  self->worker_id.~basic_string();
  self->trust.~TlsTrust();
  self->registry.~TaskRegistry();
  type->tp_free(object);
  Py_DECREF(type);
}

// Each docstring's "signature\n--\n\n" prefix gives Python the text signature shown by help().
PyMethodDef worker_methods[] = {
    {"task", with_keywords<worker_task>(), METH_VARARGS | METH_KEYWORDS, "task($self, /, name)\n--\n\n"},
    {"register", with_keywords<worker_register>(), METH_VARARGS | METH_KEYWORDS, "register($self, /)\n--\n\n"},
    {"run_once", with_keywords<worker_run_once>(), METH_VARARGS | METH_KEYWORDS,
     "run_once($self, /, timeout=20.0)\n--\n\n"},
    {"run", with_keywords<worker_run>(), METH_VARARGS | METH_KEYWORDS, "run($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Py_TPFLAGS_HAVE_GC in worker_spec requires both the traverse and clear slots given here.
PyType_Slot worker_slots[] = {
    {Py_tp_doc, const_cast<char*>("Worker(server, token, worker_id=None, *, ca_file=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(worker_new)},
    {Py_tp_init, reinterpret_cast<void*>(worker_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(worker_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(worker_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(worker_clear)},
    {Py_tp_methods, worker_methods},
    {0, nullptr},
};

PyType_Slot decorator_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(decorator_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decorator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(decorator_traverse)},
    {0, nullptr},
};

PyType_Spec worker_spec = {
    "vesk.Worker", sizeof(WorkerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    worker_slots,
};
// Py_TPFLAGS_DISALLOW_INSTANTIATION stops Python from creating decorators; worker_task is their
// only source.
PyType_Spec decorator_spec = {
    "vesk.PyTaskDecorator", sizeof(DecoratorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    decorator_slots,
};

}  // namespace

// The decorator type is created once per process and kept in g_decorator_type, while each call
// makes a new Worker type; null with an exception on failure.
PyObject* make_worker_type(PyObject* module) {
  if (g_decorator_type == nullptr) {
    g_decorator_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &decorator_spec, nullptr));
    if (g_decorator_type == nullptr) return nullptr;
  }
  return PyType_FromModuleAndSpec(module, &worker_spec, nullptr);
}

}  // namespace vesk::py
