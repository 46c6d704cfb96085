/*
 * Rebuilds the engine's table from the data directory at open. A snapshot, if there is one, gives
 * the starting table and an offset into the log, and the log's lines from that offset are replayed
 * on top of it. open_engine resolves and locks the directory, recovers, mends a damaged log tail
 * and returns the open writer with the log's length. When a compaction stopped after rotating the
 * log, recovery bridges the rotated log and the new one, and open then writes a snapshot whose
 * offset points into the current log.
 */
#include "storage/data_dir.h"

#include <fcntl.h>

#include "storage/compaction_steps.h"
#include "storage/event_log.h"
#include "storage/file_io.h"
#include "storage/snapshot.h"
#include "storage/snapshot_codec.h"
#include "utf8.h"

namespace vesk {
namespace {

// Opening creates the log when it is missing, as every reader of the
// directory's logs expects one to exist afterwards.
Result<LogTail> replay_creating(const std::string& path, std::uint64_t offset, EngineState& table) {
  if (auto created = AofWriter::open(path); !created) return std::unexpected(created.error());
  return replay_log(path, offset, table);
}

// A snapshot is accepted only when both its record version and its storage format version are 1;
// decode errors carry the file's path.
Result<SnapshotRecord> load_snapshot(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  if (!is_valid_utf8(*text)) return std::unexpected(EngineError::io("stream did not contain valid UTF-8"));
  auto record = decode_snapshot(*text);
  if (!record) return std::unexpected(EngineError::invalid_snapshot("cannot read " + path + ": " + record.error().message));
  if (record->v != 1) {
    return std::unexpected(EngineError::invalid_snapshot("unsupported snapshot version " + std::to_string(record->v)));
  }
  if (record->format_version != 1) {
    return std::unexpected(
        EngineError::invalid_snapshot("unsupported storage format version " + std::to_string(record->format_version)));
  }
  return std::move(*record);
}

}  // namespace

Result<Recovered> recover(const std::string& data_dir) {
  const std::string log_path = join_path(data_dir, kLogFile);
  const std::string snapshot_path = join_path(data_dir, kSnapshotFile);
  Recovered result;

  // Without a snapshot, the whole log from byte 0 rebuilds an empty table.
  if (!file_size(snapshot_path)) {
    auto tail = replay_creating(log_path, 0, result.table);
    if (!tail) return std::unexpected(tail.error());
    result.log_tail = *tail;
    return result;
  }

  auto snapshot = load_snapshot(snapshot_path);
  if (!snapshot) return std::unexpected(snapshot.error());
  result.table = std::move(snapshot->table);
  const std::uint64_t offset = snapshot->last_aof_offset;

  const auto log_length = file_size(log_path);
  // With a log present, an offset past its end makes it too short (offset 500 against a 120-byte
  // log). With no log, any offset above 0 does, while offset 0 replays a newly created empty log.
  const bool log_too_short = log_length ? *log_length < offset : offset > 0;
  if (!log_too_short) {
    auto tail = replay_creating(log_path, offset, result.table);
    if (!tail) return std::unexpected(tail.error());
    result.log_tail = *tail;
    return result;
  }

  // A compaction stopped after rotating the log: the snapshot's offset is
  // into the rotated log, and the new log follows it.
  const std::string old_path = join_path(data_dir, kOldLogFile);
  if (!file_size(old_path)) {
    return std::unexpected(EngineError::invalid_snapshot("snapshot points to AOF offset " + std::to_string(offset) +
                                                         ", but " + log_path + " is shorter and " + old_path +
                                                         " is missing"));
  }
  // Events in the rotated log past the snapshot's offset precede every event of the new log, so
  // the rotated log is replayed first and the new log from its start.
  if (auto old_tail = replay_creating(old_path, offset, result.table); !old_tail) {
    return std::unexpected(old_tail.error());
  }
  auto tail = replay_creating(log_path, 0, result.table);
  if (!tail) return std::unexpected(tail.error());
  result.log_tail = *tail;
  // Tells open_engine that the snapshot's offset points into vesk.aof.old rather than into
  // vesk.aof.
  result.bridged = true;
  return result;
}

Result<OpenedStorage> open_engine(const std::string& requested_dir) {
  // Resolved before anything is created or opened: the engine and its
  // control channel reach every file through this one path for as long as
  // they run, and a program that changes its working directory meanwhile
  // must not send them to another directory.
  const auto absolute = absolute_path(requested_dir);
  if (!absolute) return std::unexpected(absolute.error());
  const std::string& data_dir = *absolute;
  if (auto created = create_directories(data_dir); !created) return std::unexpected(created.error());
  // The mode is set even when the directory already existed, so a wider existing mode is narrowed
  // to owner-only.
  if (auto narrowed = set_mode(data_dir, 0700); !narrowed) return std::unexpected(narrowed.error());
  auto lock = DirectoryLock::acquire(join_path(data_dir, kLockFile));
  if (!lock) return std::unexpected(lock.error());
  return open_engine(data_dir, std::move(*lock));
}

Result<OpenedStorage> open_engine(const std::string& data_dir, DirectoryLock lock) {
  // A log prepared by an interrupted compaction and never installed is removed before recovery
  // reads the directory.
  discard_new_log(data_dir);
  auto log = AofWriter::open(join_path(data_dir, kLogFile));
  if (!log) return std::unexpected(log.error());
  auto recovered = recover(data_dir);
  if (!recovered) return std::unexpected(recovered.error());
  // Mending comes before measuring, so the returned length already excludes a cut torn line or
  // includes the added line feed.
  if (auto mended = repair_log_tail(log->path(), recovered->log_tail); !mended) return std::unexpected(mended.error());
  auto length = log->size();
  if (!length) return std::unexpected(length.error());
  if (recovered->bridged) {
    // The offset is the current log's length, so the next recovery replays from vesk.aof alone and
    // no longer needs vesk.aof.old.
    if (auto written = write_snapshot(data_dir, recovered->table, *length); !written) {
      return std::unexpected(written.error());
    }
  }
  return OpenedStorage{data_dir, std::move(lock), std::move(*log), std::move(recovered->table), *length};
}

}  // namespace vesk
