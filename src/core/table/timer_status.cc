/*
 * Converts a timer's table record into its TimerStatus view, and converts that view to and from a
 * generic JSON value. status_of copies the record's state, last run, next run and retry count.
 * to_json writes the eight members, with null for absent values. status_from_json reads them back
 * through overloaded read_member helpers, each of which fails on a missing or mistyped member, and
 * rejects the whole value on any failure.
 */
#include "table/timer_status.h"

#include <cstdint>
#include <string_view>

namespace vesk {
namespace {

json::Value optional_instant(const std::optional<Instant>& at) {
  // An absent instant becomes a JSON null rather than an omitted member.
  return at ? json::Value(format_rfc3339(*at)) : json::Value();
}

// Reads the member `key` of `object` into `into`; null leaves an optional
// empty. False when the member is missing or of another type.
bool read_member(const json::Value& object, std::string_view key, std::string& into) {
  const json::Value* member = object.find(key);
  if (member == nullptr || !member->is<std::string>()) return false;
  into = member->as<std::string>();
  return true;
}

bool read_member(const json::Value& object, std::string_view key, std::uint64_t& into) {
  const json::Value* member = object.find(key);
  if (member == nullptr || !member->is<std::uint64_t>()) return false;
  into = member->as<std::uint64_t>();
  return true;
}

// Instants travel as RFC 3339 text; a string that does not parse fails like a wrong type.
bool read_member(const json::Value& object, std::string_view key, Instant& into) {
  std::string text;
  if (!read_member(object, key, text)) return false;
  const auto at = parse_rfc3339(text);
  if (!at) return false;
  into = *at;
  return true;
}

template <typename T>
bool read_member(const json::Value& object, std::string_view key, std::optional<T>& into) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return false;
  if (member->is<std::nullptr_t>()) {
    into.reset();
    return true;
  }
  // A non-null member is read by the plain overload into a fresh value; if that fails, the caller
  // drops the whole status, so the half-filled optional is never seen.
  return read_member(object, key, into.emplace());
}

}  // namespace

std::optional<TimerStatus> status_from_json(const json::Value& value) {
  if (!value.is<json::Object>()) return std::nullopt;
  TimerStatus status;
  std::string state;
  std::uint64_t retries = 0;
  // retries_last_7d is read as 64 bits and bounded here, so 4294967296 is rejected rather than
  // truncated by the cast below.
  if (!read_member(value, "id", status.id) || !read_member(value, "state", state) ||
      !read_member(value, "fn_name", status.fn_name) || !read_member(value, "last_run_at", status.last_run_at) ||
      !read_member(value, "last_duration_ms", status.last_duration_ms) ||
      !read_member(value, "last_status", status.last_status) ||
      !read_member(value, "next_run_at", status.next_run_at) || !read_member(value, "retries_last_7d", retries) ||
      retries > UINT32_MAX) {
    return std::nullopt;
  }
  // The state name must match one of kTimerStateNames exactly.
  const auto known = timer_state_from_name(state);
  if (!known) return std::nullopt;
  status.state = *known;
  status.retries_last_7d = static_cast<std::uint32_t>(retries);
  return status;
}

std::optional<TimerStatus> status_of(const std::string& id, const TimerRecord& record) {
  // A record can exist without a state when only other maps named its id, as when decoding a
  // snapshot; such a timer has no status.
  if (!record.state) return std::nullopt;
  TimerStatus status;
  status.id = id;
  status.state = *record.state;
  status.fn_name = record.fn_name;
  // Without a last run, the three last-run fields stay empty and become nulls in to_json.
  if (record.last_run) {
    status.last_run_at = record.last_run->finished_at;
    status.last_duration_ms = record.last_run->duration_ms;
    status.last_status = record.last_run->status;
  }
  status.next_run_at = record.next_run;
  // A timer with no retry count reports 0.
  status.retries_last_7d = record.retries_7d.value_or(0);
  return status;
}

std::optional<TimerStatus> status_of(const EngineState& table, const std::string& id) {
  const TimerRecord* record = table.find(id);
  return record ? status_of(id, *record) : std::nullopt;
}

json::Value to_json(const TimerStatus& status) {
  json::Object object;
  object.emplace("id", status.id);
  object.emplace("state", std::string(timer_state_name(status.state)));
  object.emplace("fn_name", status.fn_name ? json::Value(*status.fn_name) : json::Value());
  object.emplace("last_run_at", optional_instant(status.last_run_at));
  object.emplace("last_duration_ms", status.last_duration_ms ? json::Value(*status.last_duration_ms) : json::Value());
  object.emplace("last_status", status.last_status ? json::Value(*status.last_status) : json::Value());
  object.emplace("next_run_at", optional_instant(status.next_run_at));
  object.emplace("retries_last_7d", json::Value(status.retries_last_7d));
  return json::Value(std::move(object));
}

}  // namespace vesk
