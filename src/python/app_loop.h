// The program's own asyncio event loop: the one running in the thread that
// called `start`, or the one that awaited `astart`. Coroutine functions of
// timers run there, so that they may use the program's loop-bound objects
// (sessions, queues, locks).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "py_ref.h"

namespace vesk::py {

// The loop running in this thread, or null (a new reference; never fails:
// errors are cleared). Needs the interpreter lock.
Ref running_loop();

// `function` wrapped so that a `start` it calls, on whatever thread it is
// called, takes `loop` as the program's loop: astart runs start on a
// worker thread, where no loop runs, while the program's loop is the one
// that awaits astart. A new reference, or null with an exception set.
// Needs the interpreter lock.
Ref with_awaiting_loop(PyObject* function, PyObject* loop);

// The loop a `start` called on this thread binds: the one an enclosing
// `with_awaiting_loop` call names, else the one running here; null for
// none. Needs the interpreter lock.
Ref loop_for_start();

// Remembers `loop` (null: none) as the program's loop. Needs the
// interpreter lock.
void set_app_loop(PyObject* loop);

// Runs `coroutine` to completion on the program's loop from this (another)
// thread, waiting for its outcome: nothing on success, else the failure
// text (the exception itself to `raised`). Nothing at all (and the
// coroutine untouched) when there is no such loop, it is closed or not
// running, or this thread is its own. Needs the interpreter lock, which is
// let go while waiting.
std::optional<std::expected<void, std::string>> run_on_app_loop(PyObject* coroutine, Ref* raised);

}  // namespace vesk::py
