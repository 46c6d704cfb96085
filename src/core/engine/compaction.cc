#include "engine/compaction.h"

#include "storage/compaction_steps.h"
#include "storage/snapshot.h"

namespace vesk {
namespace {

// Writes a snapshot of `table` at `offset`; one writer at a time, as every
// snapshot passes through the same temporary file.
Result<void> write_snapshot_of(Engine::Core& c, const EngineState& table, std::uint64_t offset) {
  std::lock_guard lock(c.snapshot_mutex);
  return write_snapshot(c.data_dir, table, offset);
}

struct Copy {
  EngineState table;
  std::uint64_t offset = 0;
};

}  // namespace

Result<void> compact_in_steps(Engine::Core& c) {
  std::lock_guard serial(c.compaction_mutex);
  const auto stopped_after = [&c](int step) {
    return c.compaction_stops_after && c.compaction_stops_after(step);
  };
  const auto stop = [] { return Result<void>(std::unexpected(EngineError::io("compaction stopped"))); };

  // 1. The table at the log's current length.
  Copy first;
  // Under the writer turn nothing is applied: the table is the table at
  // the log's end, and the engine lock is needed only to read it.
  auto copied = c.commits->run_exclusive([&]() -> Result<void> {
    if (c.closed) return std::unexpected(EngineError::shut_down());
    auto size = c.log.size();
    if (!size) return std::unexpected(size.error());
    std::lock_guard lock(c.mutex);
    first = Copy{c.table, *size};
    return {};
  });
  if (!copied) return copied;
  if (stopped_after(1)) return stop();

  // 2. Its snapshot, while groups go on being written after S.
  if (auto written = write_snapshot_of(c, first.table, first.offset); !written) return written;
  first.table = EngineState();
  if (stopped_after(2)) return stop();

  // 3. A new log; the table at its start.
  Copy second;
  auto rotated = c.commits->run_exclusive([&]() -> Result<void> {
    if (c.closed) return std::unexpected(EngineError::shut_down());
    c.compaction_seq.fetch_add(1, std::memory_order_acq_rel);
    struct Done {
      Engine::Core& c;
      ~Done() { c.compaction_seq.fetch_add(1, std::memory_order_acq_rel); }
    } done{c};
    remove_old_log(c.data_dir);
    if (auto moved = rotate_log(c.data_dir); !moved) return moved;
    // From here on appends must go to a new log, or recovery would not read
    // them: without one the engine stops.
    Result<void> fresh = create_empty_log(c.data_dir);
    if (fresh) {
      if (auto reopened = AofWriter::open(c.log.path()); reopened) {
        c.log = std::move(*reopened);
      } else {
        fresh = std::unexpected(reopened.error());
      }
    }
    if (fresh) fresh = sync_directory(c.data_dir);
    std::lock_guard lock(c.mutex);
    // The kept log was applied to its end; whatever is at the log's name
    // now is new and empty.
    c.log_written = 0;
    c.log_applied = 0;
    if (!fresh) {
      c.log.close();
      c.stop_after_failed_append(fresh.error());
      return fresh;
    }
    c.bridge_limit.store(first.offset, std::memory_order_release);
    second = Copy{c.table, 0};
    return {};
  });
  if (!rotated) return rotated;
  if (stopped_after(3)) return stop();

  // 4. The snapshot at the new log's start ends the bridge.
  auto written = write_snapshot_of(c, second.table, second.offset);
  if (written) c.bridge_limit.store(0, std::memory_order_release);
  return written;
}

Result<void> keep_bridge(Engine::Core& c, std::uint64_t bytes) {
  const std::uint64_t limit = c.bridge_limit.load(std::memory_order_acquire);
  if (limit == 0) return {};
  auto size = c.log.size();
  if (!size) return std::unexpected(size.error());
  if (*size + bytes < limit) return {};
  // The writer holds the turn: the table is the table at the log's end.
  std::lock_guard lock(c.mutex);
  if (auto written = write_snapshot_of(c, c.table, *size); !written) return written;
  c.bridge_limit.store(0, std::memory_order_release);
  return {};
}

}  // namespace vesk
