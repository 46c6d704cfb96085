// The module functions with which an operator steers a timer of the
// running engine (pause, resume, cancel, trigger) and reads its log
// (history).
#pragma once

#include "py_ref.h"

namespace vesk::py {

PyObject* pause(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* resume(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* cancel(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* trigger(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* history(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace vesk::py
