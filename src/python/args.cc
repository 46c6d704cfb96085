/*
 * Binds Python call arguments to a fixed parameter list, raising the TypeError texts CPython uses,
 * and converts a seconds value and an attempt count. bind_arguments places positional arguments by
 * index, then matches each keyword by name into the same `out` slots, then checks required
 * parameters. The keyword-only overload reuses it with a shortened list when too many positionals
 * arrive. Each failure returns false with a Python exception set.
 */
#include "args.h"

#include <limits>
#include <string>

namespace vesk::py {

std::optional<std::string_view> keyword_name(PyObject* key) {
  Py_ssize_t length = 0;
  // A non-str key, or a str that fails to encode, yields null here; any encoding error is cleared
  // so the caller raises its own TypeError.
  const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &length) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(name, static_cast<std::size_t>(length));
}

bool bind_arguments(std::string_view function, std::span<const Parameter> params, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out) {
  const std::string fn(function);
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  const auto count = static_cast<Py_ssize_t>(params.size());
  // Example: params {a required, b optional} and 3 given make required 1 and count 2, so "f()
  // takes from 1 to 2 positional arguments but 3 were given".
  if (given > count) {
    std::size_t required = 0;
    for (const Parameter& p : params) required += p.required;
    std::string takes;
    if (required == params.size()) {
      takes = std::to_string(count) + (count == 1 ? " positional argument" : " positional arguments");
    } else {
      takes = "from " + std::to_string(required) + " to " + std::to_string(count) + " positional arguments";
    }
    PyErr_Format(PyExc_TypeError, "%s() takes %s but %zd %s given", fn.c_str(), takes.c_str(), given,
                 given == 1 ? "was" : "were");
    return false;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Slots past the given positionals start null; null later marks a parameter as still absent.
    out[i] = static_cast<Py_ssize_t>(i) < given ? PyTuple_GET_ITEM(args, i) : nullptr;
  }
  if (kwargs != nullptr) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const std::optional<std::string_view> key_name = keyword_name(key);
      if (!key_name) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fn.c_str());
        return false;
      }
      std::size_t index = 0;
      while (index < params.size() && params[index].name != *key_name) ++index;
      if (index == params.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn.c_str(), key);
        return false;
      }
      // The slot was already filled, as by a positional argument.
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fn.c_str(), key);
        return false;
      }
      out[index] = value;
    }
  }
  // Only the first missing parameter is reported, hence the fixed "missing 1".
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && out[i] == nullptr) {
      const std::string name(params[i].name);
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fn.c_str(), name.c_str());
      return false;
    }
  }
  return true;
}

bool bind_arguments(std::string_view function, std::span<const Parameter> params, std::size_t positional,
                    PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  // Binding the extra ones to the positional parameters alone raises the
  // "takes N positional arguments" TypeError.
  if (given > static_cast<Py_ssize_t>(positional)) {
    return bind_arguments(function, params.first(positional), args, kwargs, out);
  }
  return bind_arguments(function, params, args, kwargs, out);
}

bool bind_seconds(PyObject* given, std::string_view name, double& out) {
  if (given == nullptr) return true;
  const double value = PyFloat_AsDouble(given);
  // -1.0 is also a valid float, so only a set error marks failure.
  if (value == -1.0 && PyErr_Occurred()) {
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::steal(PyObject_Str(cause.get()));
    const std::string parameter(name);
    // If str() of the cause fails too, that error stays set instead.
    if (text) PyErr_Format(PyExc_TypeError, "argument '%s': %U", parameter.c_str(), text.get());
    return false;
  }
  out = value;
  return true;
}

bool read_max_attempts(PyObject* value, std::uint32_t& out) {
  // Accepts any object with __index__; a float raises TypeError here.
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return false;
  const long long wide = PyLong_AsLongLong(index.get());
  if (wide == -1 && PyErr_Occurred()) return false;
  // Example: 4294967296 or -1 both raise OverflowError; 4294967295 fits.
  if (wide < 0 || wide > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

}  // namespace vesk::py
