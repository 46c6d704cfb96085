// Events on top of the log file: append one event, read entries back, and
// replay a log into a timer table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "table/state.h"
#include "storage/aof.h"
#include "events/events.h"

namespace vesk {

// The log line of `event`, stamped with the current instant as it is built.
std::string encode_event_line(const Event& event);

// Stamps `event` with the current instant, encodes it and appends it as one
// synced line. Success means the event is durable and may be applied.
[[nodiscard]] Result<void> append_event(AofWriter& log, const Event& event);
// The same for a group: each line stamped as it is built, all of them
// written together and made durable by one sync.
[[nodiscard]] Result<void> append_events(AofWriter& log, std::span<const Event> events);

// Every entry of the log at `path`, in file order (a torn last line is
// skipped with a warning). The file is neither created nor modified.
[[nodiscard]] Result<std::vector<LogEntry>> read_aof(const std::string& path);
// The same, from byte `offset` on; line numbers in messages count from there.
[[nodiscard]] Result<std::vector<LogEntry>> read_aof_from(const std::string& path, std::uint64_t offset);

// The entries of one timer in the two log generations of `data_dir` (the
// one compaction kept as vesk.aof.old, then vesk.aof up to byte
// `log_end`), oldest first, in their generic form; with a limit, the last
// `limit` of them. Lines past `log_end` are not read: the engine passes the
// length its table has applied, and appends beyond it may be half written.
// A missing log is created empty (the engine that owns the directory
// would). A compaction running meanwhile may make the answer miss or repeat
// a generation: the engine's `history` guards against that.
[[nodiscard]] Result<json::Value> timer_history(const std::string& data_dir, std::string_view timer_id,
                                                std::optional<std::uint64_t> limit, std::uint64_t log_end);

// Applies every entry of the log from `offset` on to `table` as it is
// decoded, without holding the entries. Returns what was found at the end.
[[nodiscard]] Result<LogTail> replay_log(const std::string& path, std::uint64_t offset, EngineState& table);

// `dir` joined with a file name: "dir/name" ("dir/" keeps a single slash).
std::string join_path(std::string_view dir, std::string_view name);

inline constexpr std::string_view kLogFile = "vesk.aof";
inline constexpr std::string_view kOldLogFile = "vesk.aof.old";
// A compaction's new log until it takes the log's name; never read.
inline constexpr std::string_view kNewLogTempFile = "vesk.aof.tmp";
inline constexpr std::string_view kSnapshotFile = "vesk.snapshot";
inline constexpr std::string_view kSnapshotTempFile = "vesk.snapshot.tmp";
inline constexpr std::string_view kLockFile = "vesk.lock";

}  // namespace vesk
