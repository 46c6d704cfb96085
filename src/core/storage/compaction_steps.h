// Compaction as a sequence of steps that a test can stop after any one of
// them, to leave the files a crash at that point would leave. compact_files
// instantiates it with a policy that never stops, which compiles away.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "table/state.h"
#include "error.h"
#include "storage/aof.h"
#include "storage/file_io.h"

namespace vesk {

enum class CompactionStep : std::uint8_t {
  kMeasured = 1,
  kFirstSnapshot,
  kNewLogPrepared,
  kLogRotated,
  kNewLogInstalled,
  kSecondSnapshot,
  kDirectorySynced,
};
inline constexpr int kCompactionSteps = 7;

// Helpers of the sequence; defined in snapshot.cc.
// The log's length, or nothing when there is no log.
std::optional<std::uint64_t> log_length(const std::string& data_dir);
// The next log, empty and synced under its temporary name, open for
// appending once it is installed. A stale one of an interrupted compaction
// is replaced; on failure none is left.
[[nodiscard]] Result<AofWriter> prepare_new_log(const std::string& data_dir);
// The log becomes `vesk.aof.old`, replacing the generation kept before.
[[nodiscard]] Result<void> rotate_log(const std::string& data_dir);
// The prepared log becomes `vesk.aof`.
[[nodiscard]] Result<void> install_new_log(const std::string& data_dir);
// Undoes `rotate_log`, and `install_new_log` when it ran: the kept log is
// `vesk.aof` again.
[[nodiscard]] Result<void> put_back_log(const std::string& data_dir);
// Removes a prepared log that was never installed (if any; best effort).
void discard_new_log(const std::string& data_dir);
// Removes `vesk.aof.old`, if there is one.
[[nodiscard]] Result<void> drop_old_log(const std::string& data_dir);
[[nodiscard]] Result<void> write_snapshot(const std::string& data_dir, const EngineState& table,
                                          std::uint64_t last_aof_offset);

// Returns true when every step ran, false when `stop_after` stopped it.
template <typename StopAfter>
[[nodiscard]] Result<bool> run_compaction(const std::string& data_dir, const EngineState& table, StopAfter&& stop_after) {
  const std::optional<std::uint64_t> size = log_length(data_dir);
  if (stop_after(CompactionStep::kMeasured)) return false;

  if (auto written = write_snapshot(data_dir, table, size.value_or(0)); !written) {
    return std::unexpected(written.error());
  }
  if (stop_after(CompactionStep::kFirstSnapshot)) return false;

  auto prepared = prepare_new_log(data_dir);
  if (!prepared) return std::unexpected(prepared.error());
  if (stop_after(CompactionStep::kNewLogPrepared)) return false;

  if (size) {
    if (auto rotated = rotate_log(data_dir); !rotated) {
      discard_new_log(data_dir);
      return std::unexpected(rotated.error());
    }
  }
  if (stop_after(CompactionStep::kLogRotated)) return false;

  if (auto installed = install_new_log(data_dir); !installed) {
    if (size) (void)put_back_log(data_dir);
    discard_new_log(data_dir);
    return std::unexpected(installed.error());
  }
  if (stop_after(CompactionStep::kNewLogInstalled)) return false;

  if (auto written = write_snapshot(data_dir, table, 0); !written) return std::unexpected(written.error());
  if (stop_after(CompactionStep::kSecondSnapshot)) return false;

  if (auto synced = sync_directory(data_dir); !synced) return std::unexpected(synced.error());
  if (stop_after(CompactionStep::kDirectorySynced)) return false;
  return true;
}

}  // namespace vesk
