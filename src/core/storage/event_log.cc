/*
 * Turns events into stamped log lines and appends them, and reads the log back in three ways: as a
 * list of entries, as one timer's entries across both log generations, or replayed straight into a
 * table. Each reader hands a callback to for_each_log_line that decodes one line at a time, and a
 * line that fails to decode makes the callback return the decode error.
 */
#include "storage/event_log.h"

#include "events/records.h"

namespace vesk {

// The instant is taken here, once per line, so each line of a group built by append_events carries
// its own instant.
std::string encode_event_line(const Event& event) { return encode_log_entry(LogEntry{1, Instant::now(), event}); }

Result<void> append_event(AofWriter& log, const Event& event) { return append_events(log, {&event, 1}); }

// The whole group is encoded first and handed over in a single append_lines call; an empty span
// passes an empty vector.
Result<void> append_events(AofWriter& log, std::span<const Event> events) {
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const Event& event : events) lines.push_back(encode_event_line(event));
  return log.append_lines(lines);
}

Result<std::vector<LogEntry>> read_aof_from(const std::string& path, std::uint64_t offset) {
  std::vector<LogEntry> entries;
  auto read = for_each_log_line(path, offset, [&](std::string_view line) -> LineResult {
    auto entry = decode_log_entry(line);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return entries;
}

Result<std::vector<LogEntry>> read_aof(const std::string& path) { return read_aof_from(path, 0); }

Result<json::Value> timer_history(const std::string& data_dir, std::string_view timer_id,
                                 std::optional<std::uint64_t> limit, std::uint64_t log_end) {
  const std::string log_path = join_path(data_dir, kLogFile);
  // Opening a writer here only serves to create a missing log; the writer goes out of scope at
  // once.
  if (auto created = AofWriter::open(log_path); !created) return std::unexpected(created.error());
  std::vector<LogEntry> entries;
  const auto keep = [&](std::string_view line) -> LineResult {
    auto entry = decode_log_entry(line);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (event_timer_id(entry->event) == timer_id) entries.push_back(std::move(*entry));
    return {};
  };
  // The previous generation first: compaction keeps it as vesk.aof.old,
  // once everything in it has been applied.
  if (const std::string old_path = join_path(data_dir, kOldLogFile); file_size(old_path)) {
    if (auto read = for_each_log_line(old_path, 0, keep); !read) return std::unexpected(read.error());
  }
  // Unlike the old generation, which is read whole, the current log is cut at log_end.
  if (auto read = for_each_log_line(log_path, 0, log_end, keep); !read) return std::unexpected(read.error());
  std::size_t first = 0;
  // With 10 matching entries and a limit of 3, first is 7 and entries 7 to 9 are returned; a limit
  // of 0 returns none; no limit, or one at least the count, returns them all.
  if (limit && *limit < entries.size()) first = entries.size() - static_cast<std::size_t>(*limit);
  json::Array items;
  for (std::size_t i = first; i < entries.size(); ++i) items.push_back(log_entry_to_value(entries[i]));
  return json::Value(std::move(items));
}

// Entries are applied in file order as each is decoded, so a line that fails to decode leaves
// `table` holding every event before it.
Result<LogTail> replay_log(const std::string& path, std::uint64_t offset, EngineState& table) {
  return for_each_log_line(path, offset, [&](std::string_view line) -> LineResult {
    auto entry = decode_log_entry(line);
    if (!entry) return std::unexpected(std::move(entry.error()));
    vesk::apply(table, entry->event);
    return {};
  });
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // The slash is added only when missing, so "d/" and "x" give "d/x"; an empty dir gives the bare
  // name.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace vesk
