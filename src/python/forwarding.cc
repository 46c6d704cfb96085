#include "forwarding.h"

#include <utility>

#include "errors.h"
#include "ipc/client.h"
#include "json_convert.h"
#include "lifecycle.h"
#include "table/timer_status.h"

namespace vesk::py {
namespace {

// The owner's reply to `request`, or null with the exception set: an error
// reply raises as the owner's own call would (ValueError for an unknown
// `timer`, RuntimeError with the engine's text otherwise).
std::optional<json::Value> ask_owner(const std::string& data_dir, const ipc::IpcRequest& request,
                                     const std::string& timer = {}) {
  Result<ipc::Reply> reply = [&] {
    GilRelease released;
    return ipc::call(data_dir, request);
  }();
  if (!reply) {
    if (ipc::no_owner(reply.error())) {
      raise_runtime_error(ipc::kNoOwner);
    } else {
      raise_engine_error(reply.error());
    }
    return std::nullopt;
  }
  if (!reply->ok) {
    // Only the text crosses the channel: the one error that is a ValueError
    // in the owner is told by it.
    if (!timer.empty() && reply->message == EngineError::timer_not_found(timer).message()) {
      raise_value_error(reply->message);
    } else {
      raise_runtime_error(reply->message);
    }
    return std::nullopt;
  }
  return std::move(reply->data);
}

PyObject* malformed_reply() {
  return raise_engine_error(EngineError::ipc("the owner's reply is not a timer status"));
}

PyObject* status_dict_of(const json::Value& data) {
  const auto status = status_from_json(data);
  return status ? status_dict(*status) : malformed_reply();
}

ipc::IpcRequest operation_request(std::string_view command, const std::string& name) {
  if (command == "pause") return ipc::PauseRequest{name};
  if (command == "resume") return ipc::ResumeRequest{name};
  if (command == "cancel") return ipc::CancelRequest{name};
  return ipc::TriggerRequest{name};
}

}  // namespace

std::optional<std::string> forwarding_dir(const GlobalStateData& state) {
  if (state.current || !state.standby) return std::nullopt;
  return state.standby->waiter->data_dir;
}

PyObject* forward_status(const std::string& data_dir, const std::string& name) {
  const auto data = ask_owner(data_dir, ipc::StatusRequest{name}, name);
  if (!data) return nullptr;
  if (data->is<std::nullptr_t>()) Py_RETURN_NONE;
  return status_dict_of(*data);
}

PyObject* forward_list(const std::string& data_dir) {
  const auto data = ask_owner(data_dir, ipc::ListRequest{});
  if (!data) return nullptr;
  if (!data->is<json::Array>()) return malformed_reply();
  std::vector<TimerStatus> statuses;
  for (const json::Value& item : data->as<json::Array>()) {
    auto status = status_from_json(item);
    if (!status) return malformed_reply();
    statuses.push_back(std::move(*status));
  }
  return status_list(statuses);
}

PyObject* forward_history(const std::string& data_dir, const std::string& name, std::optional<std::uint64_t> limit) {
  // The owner's module function refuses an unknown timer before it reads
  // the log; the channel's history request does not, so ask first.
  const auto known = ask_owner(data_dir, ipc::StatusRequest{name}, name);
  if (!known) return nullptr;
  if (known->is<std::nullptr_t>()) return raise_value_error(EngineError::timer_not_found(name).message());
  const auto entries = ask_owner(data_dir, ipc::HistoryRequest{name, limit}, name);
  if (!entries) return nullptr;
  return json_to_python(*entries);
}

PyObject* forward_operation(const std::string& data_dir, std::string_view command, const std::string& name) {
  const auto data = ask_owner(data_dir, operation_request(command, name), name);
  if (!data) return nullptr;
  return status_dict_of(*data);
}

}  // namespace vesk::py
