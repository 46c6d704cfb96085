// The client side of the control channel: one request to the engine that
// owns a data directory, as another process of the same user makes it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"
#include "ipc/protocol.h"

namespace vesk::ipc {

// How long the owner may take to answer; a history read or a trigger of a
// large table can take seconds, an owner silent this long is not answering.
inline constexpr std::chrono::seconds kReplyPatience{60};

// The detail of the error for a directory where nothing takes the request:
// no vesk.sock and no vesk.port, both refusing the connection (the files of
// an owner that died), or a connection closed without a word (an owner on
// its way out).
inline constexpr std::string_view kNoOwner = "no engine owns the data directory right now";

// Sends `request` wrapped with the token of `data_dir/vesk.token` to
// `data_dir/vesk.sock`, else to the loopback address in `data_dir/vesk.port`,
// and returns the reply, an error reply included. Failures are IPC errors:
// kNoOwner (see `no_owner`), a reply that does not come within `patience`,
// or a line that is not a reply.
[[nodiscard]] Result<Reply> call(const std::string& data_dir, const IpcRequest& request,
                                 std::chrono::milliseconds patience = kReplyPatience);

// Whether `call` failed because no engine took the request.
bool no_owner(const EngineError& error);

}  // namespace vesk::ipc
