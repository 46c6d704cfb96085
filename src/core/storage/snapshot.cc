/*
 * Writes snapshots and supplies the file steps of compaction: preparing the new log under its
 * temporary name, rotating the log aside, installing the new one, putting the old one back, and
 * discarding or dropping leftovers. compact_files drives run_compaction with a step callback that
 * returns false for every step.
 */
#include "storage/snapshot.h"

#include "storage/compaction_steps.h"
#include "storage/event_log.h"
#include "storage/file_io.h"
#include "storage/snapshot_codec.h"

namespace vesk {

Result<void> write_snapshot(const std::string& data_dir, const EngineState& table, std::uint64_t last_aof_offset) {
  // The directory is made first so that the temporary snapshot and its rename have a place to
  // land.
  if (auto created = create_directories(data_dir); !created) return created;
  const std::string text = encode_snapshot(table, last_aof_offset, Instant::now());
  return replace_file(data_dir, join_path(data_dir, kSnapshotFile), join_path(data_dir, kSnapshotTempFile), text);
}

std::optional<std::uint64_t> log_length(const std::string& data_dir) {
  auto size = file_size(join_path(data_dir, kLogFile));
  // Any stat failure, a missing log included, becomes nullopt.
  return size ? std::optional(*size) : std::nullopt;
}

Result<AofWriter> prepare_new_log(const std::string& data_dir) {
  // A leftover temporary log is removed before creation and again if creation fails; removal
  // errors are ignored.
  discard_new_log(data_dir);
  auto log = AofWriter::create_for_rename(join_path(data_dir, kNewLogTempFile), join_path(data_dir, kLogFile));
  if (!log) discard_new_log(data_dir);
  return log;
}

Result<void> rotate_log(const std::string& data_dir) {
  return rename_file(join_path(data_dir, kLogFile), join_path(data_dir, kOldLogFile));
}

Result<void> install_new_log(const std::string& data_dir) {
  return rename_file(join_path(data_dir, kNewLogTempFile), join_path(data_dir, kLogFile));
}

Result<void> put_back_log(const std::string& data_dir) {
  // Renaming over `vesk.aof` also undoes the installation, if it happened.
  return rename_file(join_path(data_dir, kOldLogFile), join_path(data_dir, kLogFile));
}

void discard_new_log(const std::string& data_dir) {
  // Nothing reads it: a failure only leaves it for the next compaction or start.
  (void)remove_file(join_path(data_dir, kNewLogTempFile));
}

Result<void> drop_old_log(const std::string& data_dir) {
  const std::string path = join_path(data_dir, kOldLogFile);
  // A failing file_size, such as for a missing old log, counts as nothing to remove rather than an
  // error.
  if (!file_size(path)) return {};  // none kept
  return remove_file(path);
}

Result<void> compact_files(const std::string& data_dir, const EngineState& table) {
  auto done = run_compaction(data_dir, table, [](CompactionStep) { return false; });
  // Only the error is passed on; the value run_compaction returns on success is dropped.
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace vesk
