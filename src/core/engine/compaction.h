// Compaction of a running engine, in four steps of which only two short
// ones hold the commit queue's writer turn, so that runs go on firing while
// the snapshot is encoded and written:
//   1. (turn, engine lock) copy the table and measure the log, length S;
//   2. (no lock) write the snapshot of that copy at offset S: recovery reads
//      it with the log from S on;
//   3. (no lock) prepare an empty log under a temporary name; (turn,
//      engine lock) keep the log as vesk.aof.old, put the new one in its
//      place (a failure after the log moved puts it back), copy the table
//      again: the table at the new log's start;
//   4. (no lock) write the snapshot of the second copy at offset 0.
// Between steps 3 and 4 the snapshot on disk points at S in the kept log,
// and recovery bridges from there into the new log as long as the new log
// is shorter than S. A group that would make it that long first writes a
// snapshot itself (`keep_bridge`), so recovery never misreads the files.
#pragma once

#include <cstdint>

#include "engine/engine_core.h"

namespace vesk {

// Runs the four steps; call from a thread that is not writing groups (it
// waits for the writer turn twice). Serialised with other compactions.
[[nodiscard]] Result<void> compact_in_steps(Engine::Core& c);

// For the writer of a group of `bytes` bytes, before it appends: writes the
// snapshot itself when the group would carry the new log past the bridge.
// An error means the group must not be written.
[[nodiscard]] Result<void> keep_bridge(Engine::Core& c, std::uint64_t bytes);

}  // namespace vesk
