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

using Step = Engine::Core::LogSwitchStep;

// `operation`, unless a test makes `step` fail.
template <typename Operation>
auto attempt(const Engine::Core& c, Step step, const Operation& operation) -> decltype(operation()) {
  if (c.log_switch_fault) {
    if (auto injected = c.log_switch_fault(step); !injected) return std::unexpected(injected.error());
  }
  return operation();
}

// Makes the prepared `fresh` log `c.log` and keeps the current one as
// vesk.aof.old; call with the writer turn. Once the current log has moved, a
// failure puts it back: the writer's descriptor still points to it, and
// appends go on where recovery reads them. A crash before the move back
// reaches the disk leaves the kept log as vesk.aof.old beside a log shorter
// than the snapshot's offset (which the caller makes sure is not 0):
// recovery bridges through it. Only a failed move back stops the engine.
Result<void> switch_log(Engine::Core& c, AofWriter& fresh) {
  if (auto moved = attempt(c, Step::kRotate, [&] { return rotate_log(c.data_dir); }); !moved) return moved;
  // Until the directory is synced the new log's name may not survive a
  // crash, and events appended to it would be lost with it.
  auto installed = attempt(c, Step::kInstall, [&] { return install_new_log(c.data_dir); });
  if (installed) installed = attempt(c, Step::kSyncDirectory, [&] { return sync_directory(c.data_dir); });
  if (installed) {
    c.log = std::move(fresh);
    return {};
  }
  if (auto back = attempt(c, Step::kPutBack, [&] { return put_back_log(c.data_dir); }); !back) {
    const EngineError error = EngineError::io("cannot rename " + std::string(kOldLogFile) + " back to " +
                                              std::string(kLogFile) + ": " + back.error().detail());
    c.log.close();
    std::lock_guard lock(c.mutex);
    c.stop_after("a failed compaction", error);
    return std::unexpected(error);
  }
  return installed;
}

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

  // 3. A new log, prepared under a temporary name without the writer turn
  // (failing to create it changes nothing recovery reads); the switch to it
  // and the table at its start, with the turn.
  auto fresh = attempt(c, Step::kPrepare, [&] { return prepare_new_log(c.data_dir); });
  if (!fresh) return std::unexpected(fresh.error());
  bool switched = false;
  Copy second;
  auto rotated = c.commits->run_exclusive([&]() -> Result<void> {
    // Odd before `closed` is read (both sequentially consistent): a
    // shutdown closing the engine meanwhile waits for this step to end.
    c.compaction_seq.fetch_add(1);
    struct Done {
      Engine::Core& c;
      ~Done() { c.compaction_seq.fetch_add(1, std::memory_order_acq_rel); }
    } done{c};
    if (c.closed) return std::unexpected(EngineError::shut_down());
    auto size = c.log.size();
    if (!size) return std::unexpected(size.error());
    if (*size == 0) {
      // Nothing was written since the first snapshot, of this empty log:
      // the log stays, only the generation kept before goes.
      if (auto dropped = drop_old_log(c.data_dir); !dropped) return dropped;
      std::lock_guard lock(c.mutex);
      second = Copy{c.table, 0};
      return {};
    }
    std::uint64_t bridge = first.offset;
    if (bridge == 0) {
      // Recovery bridges into the kept log only from an offset the new log
      // is shorter than, never from 0: the groups written since the first
      // snapshot need one at the log's end.
      std::lock_guard lock(c.mutex);
      if (auto written = write_snapshot_of(c, c.table, *size); !written) return written;
      bridge = *size;
    }
    if (auto moved = switch_log(c, *fresh); !moved) return moved;
    switched = true;
    std::lock_guard lock(c.mutex);
    // The kept log was applied to its end; whatever is at the log's name
    // now is new and empty.
    c.log_written = 0;
    c.log_applied = 0;
    c.bridge_limit.store(bridge, std::memory_order_release);
    second = Copy{c.table, 0};
    return {};
  });
  if (!switched) discard_new_log(c.data_dir);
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
