/*
 * Turns the durable part of the timer table into pretty JSON snapshot text, and reads such text
 * back into a SnapshotRecord. Writing sorts the timers by id once and writes the header members.
 * It then writes one object per durable field keyed by timer id, splitting each run vector into a
 * first-run map and an optional "more_" map of the rest. Reading sends each top-level member to a
 * reader chosen by its index in kSnapshotFields and fills the table through EngineState::at, so
 * any timer named in any map gets a record. The first-run and more-run readers of one field work
 * together so that the first run lands at the front whichever map comes first.
 */
#include "storage/snapshot_codec.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/writer.h"
#include "events/record_reader.h"
#include "events/records.h"

namespace vesk {
namespace {

// ---- Writing.

using Timers = std::vector<const EngineState::timers_type::value_type*>;

// The table's timers in ascending order of id, so that files are stable.
Timers sorted_timers(const EngineState& table) {
  Timers timers;
  timers.reserve(table.timers.size());
  for (const auto& timer : table.timers) timers.push_back(&timer);
  // These are pointers into the table's own entries, so they stay valid only while the table is
  // unchanged. Ids are unique keys, so the order is total and equal tables give equal text
  // whatever the hash order.
  std::sort(timers.begin(), timers.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return timers;
}

// One of the table's maps: the timers for which `value_of` gives a value
// (a pointer to it, or null), id -> value.
template <typename ValueOf, typename WriteValue>
void write_map_of(json::Writer& out, std::string_view name, const Timers& timers, ValueOf&& value_of,
                  WriteValue&& write_value) {
  // The key and braces are written even when no timer has a value, giving {} rather than no
  // member, which keeps the required maps present.
  out.key(name);
  out.begin_object();
  for (const auto* timer : timers) {
    const auto* value = value_of(timer->second);
    // A null pointer means the timer has no entry in this map, so it is left out rather than
    // written as null.
    if (value == nullptr) continue;
    out.key(timer->first);
    write_value(*value);
  }
  out.end_object();
}

template <typename V, typename WriteValue>
void write_map(json::Writer& out, std::string_view name, const Timers& timers, std::optional<V> TimerRecord::*field,
               WriteValue&& write_value) {
  // Yields the address of the value inside the optional, or null when the optional is empty.
  write_map_of(out, name, timers, [&](const TimerRecord& record) { return record.*field ? &*(record.*field) : nullptr; },
               write_value);
}

// A timer's runs of one kind go in two maps: the first run in one, as
// snapshots held one before runs of a timer could overlap, and the others,
// in order, as a sequence in a second map that is written only when some
// timer has more than one.
template <typename Run, typename WriteRun>
void write_first_runs(json::Writer& out, std::string_view name, const Timers& timers,
                      std::vector<Run> TimerRecord::*field, WriteRun&& write_run) {
  write_map_of(out, name, timers, [&](const TimerRecord& record) {
    // Only element 0 of the vector goes here; a timer with no runs of this kind is left out.
    return (record.*field).empty() ? nullptr : &(record.*field).front();
  }, write_run);
}

template <typename Run, typename WriteRun>
void write_more_runs(json::Writer& out, std::string_view name, const Timers& timers,
                     std::vector<Run> TimerRecord::*field, WriteRun&& write_run) {
  // A timer counts only when it has at least two runs; the whole vector is handed on and element 0
  // is skipped below.
  const auto more = [&](const TimerRecord& record) { return (record.*field).size() > 1 ? &(record.*field) : nullptr; };
  // With no such timer the member is not written at all, so a table whose timers each hold at most
  // one run has no "more_" member in its text.
  if (std::ranges::none_of(timers, [&](const auto* timer) { return more(timer->second) != nullptr; })) return;
  write_map_of(out, name, timers, more, [&](const std::vector<Run>& runs) {
    out.begin_array();
    // Starts at 1 because element 0 is already in the first-run map: runs [a, b, c] give a there
    // and [b, c] here.
    for (std::size_t i = 1; i < runs.size(); ++i) write_run(runs[i]);
    out.end_array();
  });
}

// An optional member: its value, or null when absent.
template <typename V, typename WriteValue>
void write_nullable(json::Writer& out, const std::optional<V>& value, WriteValue&& write_value) {
  if (value) {
    write_value(*value);
  } else {
    out.null();
  }
}

// ---- Reading.

template <typename T>
using Read = json::ReadResult<T>;

// An object keyed by timer id: `read_entry(id)` reads each value.
template <typename ReadEntry>
Read<void> read_entries(json::Reader& in, ReadEntry&& read_entry) {
  if (auto opened = in.begin_object("a map"); !opened) return opened;
  while (true) {
    // next_key gives an error, an empty result at the end of the object, or the next key.
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    // The key is copied into an owned string because the callbacks index maps keyed by
    // std::string.
    if (auto read = read_entry(std::string(**key)); !read) return read;
  }
}

// An object of timer id -> value into `field` of each timer; a repeated id
// keeps the later value.
template <typename V, typename ReadValue>
Read<void> read_map(json::Reader& in, EngineState& table, std::optional<V> TimerRecord::*field,
                    ReadValue&& read_value) {
  return read_entries(in, [&](const std::string& id) -> Read<void> {
    auto value = read_value();
    if (!value) return std::unexpected(value.error());
    // at creates the timer's record when the id is new, so a timer named only in this map still
    // appears in the table; a repeated id overwrites the earlier value.
    table.at(id).*field = std::move(*value);
    return {};
  });
}

// The two maps of a timer's runs (write_first_runs, write_more_runs). The
// first run goes before the others whichever map comes first; a repeated id
// keeps the later value.
template <typename Run, typename ReadRun>
Read<void> read_first_runs(json::Reader& in, EngineState& table, std::vector<Run> TimerRecord::*field,
                           ReadRun&& read_run) {
  // Holds the ids already read in this map only, so a repeated id here is told apart from runs
  // that the "more_" map appended before.
  std::unordered_set<std::string> seen;
  return read_entries(in, [&](const std::string& id) -> Read<void> {
    auto run = read_run();
    if (!run) return std::unexpected(run.error());
    std::vector<Run>& runs = table.at(id).*field;
    // The first time an id is seen, its run is inserted at the front, ahead of any runs the
    // "more_" map already appended: with [b, c] present, a gives [a, b, c]. A repeat replaces that
    // front entry, which exists because the first sighting put it there.
    if (seen.insert(id).second) {
      runs.insert(runs.begin(), std::move(*run));
    } else {
      runs.front() = std::move(*run);
    }
    return {};
  });
}

template <typename Run, typename ReadRun>
Read<void> read_more_runs(json::Reader& in, EngineState& table, std::vector<Run> TimerRecord::*field,
                          ReadRun&& read_run) {
  std::unordered_map<std::string, std::size_t> read_before;  // how many the first map had put there
  return read_entries(in, [&](const std::string& id) -> Read<void> {
    std::vector<Run>& runs = table.at(id).*field;
    // A repeated id replaces what its earlier sequence added.
    runs.resize(read_before.try_emplace(id, runs.size()).first->second);
    // The value must be an array; each element is read as one run and appended in order.
    if (auto opened = in.begin_array("a sequence of runs"); !opened) return opened;
    while (true) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto run = read_run();
      if (!run) return std::unexpected(run.error());
      runs.push_back(std::move(*run));
    }
  });
}

Read<TimerState> read_state(json::Reader& in) {
  auto name = in.read_string();
  if (!name) return std::unexpected(name.error());
  // Names are matched exactly against kTimerStateNames; any other text becomes an error that is
  // given the known names.
  if (auto state = timer_state_from_name(*name)) return *state;
  return std::unexpected(in.unknown_variant(*name, kTimerStateNames));
}

template <typename T>
Read<void> assign(Read<T> read, T& target) {
  // On failure the target is left untouched and the error is returned.
  if (!read) return std::unexpected(read.error());
  target = std::move(*read);
  return {};
}

// A value that may be written as null, which reads as absent.
template <typename T, typename ReadValue>
Read<void> assign_nullable(json::Reader& in, std::optional<T>& target, ReadValue&& read_value) {
  // read_null reports whether the value was null; when it was not, read_value reads that same
  // value.
  auto null = in.read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    target.reset();
    return {};
  }
  auto value = read_value();
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

Read<std::string> read_owned_string(json::Reader& in) {
  auto text = in.read_string();
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

// Positions in this array are the field numbers in the switch below and the bit positions in the
// required mask.
constexpr std::string_view kLastRunFields[] = {"run_id", "finished_at", "duration_ms", "status"};

Read<LastRunInfo> read_last_run(json::Reader& in) {
  LastRunInfo run;
  if (auto opened = in.begin_object("struct LastRunInfoSnapshot"); !opened) return std::unexpected(opened.error());
  // "duration_ms" may be absent, which reads as null.
  const std::uint32_t required = 0b1011;
  auto read = records::read_members(in, kLastRunFields, required, 0, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return assign(read_owned_string(in), run.run_id);
      case 1: return assign(read_timestamp(in), run.finished_at);
      case 2: return assign_nullable(in, run.duration_ms, [&] { return in.read_u64(); });
      // Default covers field 3, status, the only index left.
      default: return assign(read_owned_string(in), run.status);
    }
  });
  if (!read) return std::unexpected(read.error());
  return run;
}

constexpr std::string_view kPendingRetryFields[] = {"run_id", "next_retry_at", "attempt"};

Read<PendingRetry> read_pending_retry(json::Reader& in) {
  PendingRetry retry;
  if (auto opened = in.begin_object("struct PendingRetrySnapshot"); !opened) return std::unexpected(opened.error());
  // All three members are required, as the writer always writes them.
  auto read = records::read_members(in, kPendingRetryFields, records::all_of(3), 0, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return assign(read_owned_string(in), retry.run_id);
      case 1: return assign(read_timestamp(in), retry.next_retry_at);
      default: return assign(in.read_u32(), retry.attempt);
    }
  });
  if (!read) return std::unexpected(read.error());
  return retry;
}

constexpr std::string_view kOpenRunFields[] = {"run_id", "due", "attempt", "started", "failed_at"};

Read<OpenRun> read_open_run(json::Reader& in) {
  OpenRun run;
  if (auto opened = in.begin_object("struct OpenRunSnapshot"); !opened) return std::unexpected(opened.error());
  // All five members must be present, though failed_at may be null.
  auto read = records::read_members(in, kOpenRunFields, records::all_of(5), 0, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: return assign(read_owned_string(in), run.run_id);
      case 1: return assign(read_timestamp(in), run.due);
      case 2: return assign(in.read_u32(), run.attempt);
      case 3: return assign(in.read_bool(), run.started);
      default: return assign_nullable(in, run.failed_at, [&] { return read_timestamp(in); });
    }
  });
  if (!read) return std::unexpected(read.error());
  return run;
}

// "open_runs", "holds" and the "more_" maps came later than the other
// maps: each is written only when some timer has an entry and may be
// missing, so that other snapshots read and write as they always did.
constexpr std::string_view kSnapshotFields[] = {
    "v",          "format_version",  "engine_version", "created_at",      "last_aof_offset", "specs",
    "states",     "last_runs",       "next_runs",      "retries_7d",      "pending_retries", "open_runs",
    "holds",      "more_pending_retries", "more_open_runs",
};
// Only the first eleven names, v through pending_retries, are required; the four that the writer
// may leave out are the last four in the array.
constexpr std::uint32_t kRequiredSnapshotFields = records::all_of(std::size(kSnapshotFields) - 4);

}  // namespace

std::string encode_snapshot(const EngineState& table, std::uint64_t last_aof_offset, Instant created_at) {
  std::string text;
  // A capacity guess from the timer count; the string still grows if the text is longer.
  text.reserve(256 + table.timers.size() * 512);
  json::Writer out(text, json::Style::kPretty);
  out.begin_object();
  out.key("v");
  // Both version members are always written as 1; decode_snapshot returns what it reads without
  // checking them.
  out.u64(1);
  out.key("format_version");
  out.u64(1);
  out.key("engine_version");
  out.string(kEngineVersion);
  out.key("created_at");
  write_timestamp(out, created_at);
  out.key("last_aof_offset");
  out.u64(last_aof_offset);
  // Sorted once and shared by every map, so each map lists ids in the same ascending order.
  const Timers timers = sorted_timers(table);
  write_map(out, "specs", timers, &TimerRecord::spec, [&](const TimerSpec& spec) { write_timer_spec(out, spec); });
  // States are written by variant name, which read_state maps back.
  write_map(out, "states", timers, &TimerRecord::state, [&](TimerState state) { out.string(timer_state_name(state)); });
  write_map(out, "last_runs", timers, &TimerRecord::last_run, [&](const LastRunInfo& run) {
    out.begin_object();
    out.key("run_id");
    out.string(run.run_id);
    out.key("finished_at");
    write_timestamp(out, run.finished_at);
    out.key("duration_ms");
    // An absent duration is written as an explicit null, and the reader also accepts the member
    // missing.
    write_nullable(out, run.duration_ms, [&](std::uint64_t ms) { out.u64(ms); });
    out.key("status");
    out.string(run.status);
    out.end_object();
  });
  write_map(out, "next_runs", timers, &TimerRecord::next_run, [&](Instant at) { write_timestamp(out, at); });
  write_map(out, "retries_7d", timers, &TimerRecord::retries_7d, [&](std::uint32_t count) { out.u64(count); });
  const auto write_pending_retry = [&](const PendingRetry& retry) {
    out.begin_object();
    out.key("run_id");
    out.string(retry.run_id);
    out.key("next_retry_at");
    write_timestamp(out, retry.next_retry_at);
    out.key("attempt");
    out.u64(retry.attempt);
    out.end_object();
  };
  const auto write_open_run = [&](const OpenRun& run) {
    out.begin_object();
    out.key("run_id");
    out.string(run.run_id);
    out.key("due");
    write_timestamp(out, run.due);
    out.key("attempt");
    out.u64(run.attempt);
    out.key("started");
    out.boolean(run.started);
    out.key("failed_at");
    write_nullable(out, run.failed_at, [&](Instant at) { write_timestamp(out, at); });
    out.end_object();
  };
  // pending_retries is always written, as {} when empty, because the reader requires it; open_runs
  // and holds below appear only when some timer has an entry.
  write_first_runs(out, "pending_retries", timers, &TimerRecord::pending_retries, write_pending_retry);
  if (std::ranges::any_of(timers, [](const auto* timer) { return !timer->second.open_runs.empty(); })) {
    write_first_runs(out, "open_runs", timers, &TimerRecord::open_runs, write_open_run);
  }
  if (std::ranges::any_of(timers, [](const auto* timer) { return timer->second.hold.has_value(); })) {
    write_map(out, "holds", timers, &TimerRecord::hold, [&](TimerState state) { out.string(timer_state_name(state)); });
  }
  // These two calls check for themselves whether any timer has a second run and write nothing
  // otherwise.
  write_more_runs(out, "more_pending_retries", timers, &TimerRecord::pending_retries, write_pending_retry);
  write_more_runs(out, "more_open_runs", timers, &TimerRecord::open_runs, write_open_run);
  out.end_object();
  // The final line feed follows the closing brace.
  text.push_back('\n');
  return text;
}

json::ReadResult<SnapshotRecord> decode_snapshot(std::string_view text) {
  json::Reader in(text);
  SnapshotRecord record;
  // fn_name is never read, so it stays empty in each rebuilt record.
  EngineState& t = record.table;
  if (auto opened = in.begin_object("struct Snapshot"); !opened) return std::unexpected(opened.error());
  // Each member goes to a reader chosen by its index in kSnapshotFields, and the first-run and
  // "more_" maps of one field may arrive in either order.
  auto read = records::read_members(
      in, kSnapshotFields, kRequiredSnapshotFields, 0, [&](std::size_t field) -> Read<void> {
        switch (field) {
          // v and format_version are read as 8-bit values to match SnapshotRecord's fields.
          case 0: return assign(in.read_u8(), record.v);
          case 1: return assign(in.read_u8(), record.format_version);
          case 2: return assign(read_owned_string(in), record.engine_version);
          case 3: return assign(read_timestamp(in), record.created_at);
          case 4: return assign(in.read_u64(), record.last_aof_offset);
          case 5: return read_map(in, t, &TimerRecord::spec, [&] { return read_timer_spec(in); });
          case 6: return read_map(in, t, &TimerRecord::state, [&] { return read_state(in); });
          case 7: return read_map(in, t, &TimerRecord::last_run, [&] { return read_last_run(in); });
          case 8: return read_map(in, t, &TimerRecord::next_run, [&] { return read_timestamp(in); });
          case 9: return read_map(in, t, &TimerRecord::retries_7d, [&] { return in.read_u32(); });
          case 10: return read_first_runs(in, t, &TimerRecord::pending_retries, [&] { return read_pending_retry(in); });
          case 11: return read_first_runs(in, t, &TimerRecord::open_runs, [&] { return read_open_run(in); });
          // Holds use the same state names as states.
          case 12: return read_map(in, t, &TimerRecord::hold, [&] { return read_state(in); });
          case 13: return read_more_runs(in, t, &TimerRecord::pending_retries, [&] { return read_pending_retry(in); });
          default: return read_more_runs(in, t, &TimerRecord::open_runs, [&] { return read_open_run(in); });
        }
      });
  if (!read) return std::unexpected(read.error());
  // finish rejects anything but white space after the closing brace.
  if (auto end = in.finish(); !end) return std::unexpected(end.error());
  return record;
}

}  // namespace vesk
