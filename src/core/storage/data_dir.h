// Opening a data directory: the lock, the log, and the table rebuilt from
// the snapshot and the log.
#pragma once

#include <string>

#include "table/state.h"
#include "storage/aof.h"
#include "storage/lock_file.h"

namespace vesk {

// What an engine needs from its directory. The lock is held as long as
// `lock` lives.
struct OpenedStorage {
  std::string data_dir;  // absolute
  DirectoryLock lock;
  AofWriter log;
  EngineState table;
  // The log's length once mended: `table` holds every event before it.
  std::uint64_t log_length = 0;
};

// Makes `requested_dir` absolute against the working directory of the call
// (see absolute_path), then creates the directory (mode 0700, also when it
// existed), takes the lock on `vesk.lock`, opens `vesk.aof` for appending
// and recovers the table. A torn last line or a missing final line feed of
// `vesk.aof` is mended before the log is handed over, so that the next
// append starts on a line of its own.
// When recovery had to bridge an interrupted compaction, a snapshot of the
// recovered table at the log's current end is written before the first
// append: the old snapshot's offset points into the rotated log, and once the
// new log grows past it a later recovery would read the new log from there
// and skip its first events.
// A new log that an interrupted compaction left under its temporary name
// is removed. On failure every file opened is closed again (releasing the
// lock) and no other file is changed, except that missing log files are
// created.
[[nodiscard]] Result<OpenedStorage> open_engine(const std::string& requested_dir);
// The same with the directory's lock already held (DirectoryLock::wait):
// the directory exists, as its lock file does; `data_dir` is absolute.
[[nodiscard]] Result<OpenedStorage> open_engine(const std::string& data_dir, DirectoryLock lock);

struct Recovered {
  EngineState table;
  LogTail log_tail;      // what reading `vesk.aof` found at its end
  bool bridged = false;  // the snapshot's offset was into `vesk.aof.old`
};

// Rebuilds the table: from `vesk.snapshot` and `vesk.aof` after the
// snapshot's offset, bridging through `vesk.aof.old` when a compaction was
// interrupted after it rotated the log; from `vesk.aof` alone when there is
// no snapshot. Only creates missing log files; modifies nothing.
[[nodiscard]] Result<Recovered> recover(const std::string& data_dir);

}  // namespace vesk
