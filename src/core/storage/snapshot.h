// Snapshots of the timer table and compaction of the log.
#pragma once

#include <cstdint>
#include <string>

#include "table/state.h"
#include "error.h"

namespace vesk {

// Writes a snapshot of `table` whose log offset is `last_aof_offset`,
// atomically replacing `vesk.snapshot`: the text goes to
// `vesk.snapshot.tmp` (mode 0600), which is fully synced, renamed over the
// snapshot, and the directory is synced so that the rename is durable.
[[nodiscard]] Result<void> write_snapshot(const std::string& data_dir, const EngineState& table,
                                          std::uint64_t last_aof_offset);

// The file part of compaction, in this order, so that a crash after any step
// leaves files that recovery reads into the same table:
//   1. measure `vesk.aof` (0 if it cannot be read);
//   2. snapshot with that length as its offset;
//   3. create the new log, empty and synced, as `vesk.aof.tmp`;
//   4. if the log exists: rename `vesk.aof` to `vesk.aof.old`;
//   5. rename `vesk.aof.tmp` to `vesk.aof`;
//   6. snapshot with offset 0;
//   7. sync the directory.
// A running engine compacts in steps of its own (engine/compaction.h) with
// the same helpers; this one-call form stages the files a crash leaves.
[[nodiscard]] Result<void> compact_files(const std::string& data_dir, const EngineState& table);

}  // namespace vesk
