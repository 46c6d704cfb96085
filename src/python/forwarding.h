// A standby has no engine of its own: the module functions that read or
// steer timers send their request to the directory's owner over its control
// channel instead, and answer with what the owner's own call would return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "global_state.h"
#include "py_ref.h"

namespace vesk::py {

// The data directory whose owner answers for this process: the standby's,
// or nothing when the process owns an engine or has none. Call with the
// global state lock; forward afterwards, without it.
std::optional<std::string> forwarding_dir(const GlobalStateData& state);

// The owner's answers, as new references (null with the exception set).
// Each releases the interpreter lock while it talks to the owner. Without an
// owner: RuntimeError "no engine owns the data directory right now".
PyObject* forward_status(const std::string& data_dir, const std::string& name);
PyObject* forward_list(const std::string& data_dir);
PyObject* forward_history(const std::string& data_dir, const std::string& name, std::optional<std::uint64_t> limit);
// `command` is one of "pause", "resume", "cancel" and "trigger".
PyObject* forward_operation(const std::string& data_dir, std::string_view command, const std::string& name);

}  // namespace vesk::py
