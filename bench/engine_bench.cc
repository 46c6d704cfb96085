// Figures of the running engine, printed as plain lines:
//   lateness N SECONDS: N timers every second with a function that returns at
//           once, on the system clock; how late each call starts after its
//           scheduled instant (from the log's RUN_DUE events), against the
//           floor set by the syncs of the runs queued ahead of it;
//   memory N: resident memory per timer of an engine holding N cron timers
//           rebuilt from a log, the time of list() and of status(id);
//   idle SECONDS: process CPU time of a started engine with 1000 timers far
//           from due, and of one without timers;
//   burst N: N one-shot timers due at the same instant; how long after it
//           the calls start;
//   register N: one registration on an idle engine against one synced
//           append, and N registrations from 1 and from 8 threads (group
//           writes per call).
//
//   build/.../bench/engine_bench [lateness|memory|idle|all] [data root] [args]
//     engine_bench lateness build/bench-data 100 30
//     engine_bench memory build/bench-data 100000
//     engine_bench idle build/bench-data 10
//     engine_bench burst build/bench-data 10000
//     engine_bench register build/bench-data 1000
//   With no arguments: lateness 100 30, lateness 1000 30, memory 100000,
//   idle 10, burst 10000, register 1000, under build/bench-data, each in a
//   process of its own.
//
// The root must be on a real disk (not tmpfs) for the sync figures to mean
// anything. Every scenario works in a fresh subdirectory of it and removes
// that subdirectory at the end.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/clock.h"
#include "engine/engine.h"
#include "engine/timer_handler.h"
#include "storage/aof.h"
#include "storage/data_dir.h"
#include "storage/event_log.h"
#include "events/records.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Writes the message to stderr and ends the process with status 1. stdout is flushed first so that
// figures already printed stay ahead of the error. Under run_apart, the nonzero status makes the
// parent print a FAULT line.
[[noreturn]] void fail(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "engine_bench: %s: %s\n", what.c_str(), message.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// Uses the steady clock, so a change to the system time during a measurement cannot distort the
// elapsed figure. The result is in fractional milliseconds.
double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Milliseconds from `from` to `to` (negative when `to` is earlier).
double ms_between(Instant from, Instant to) {
  // Seconds and nanoseconds are subtracted separately, so `to.nanos` may be below `from.nanos`.
  // For example, from {10 s, 900'000'000 ns} to {11 s, 100'000'000 ns} gives 1000 + (100e6 -
  // 900e6) / 1e6 = 1000 - 800 = 200 ms.
  return static_cast<double>(to.seconds - from.seconds) * 1e3 +
         (static_cast<double>(to.nanos) - static_cast<double>(from.nanos)) / 1e6;
}

// Nearest-rank on a sorted copy: the value at index p * (n - 1).
double percentile(std::vector<double> values, double p) {
  // An empty sample set gives 0, so the print lines still work when a scenario recorded nothing.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is truncated, not rounded. With 200 samples and p = 0.99 it is 0.99 * 199 = 197.01,
  // so index 197. p = 0 gives the minimum and p = 1 the maximum, which is how callers print min,
  // max, first and last.
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A field of /proc/self/status ("VmRSS:", "VmHWM:", "Threads:"), as its number.
long proc_status(const std::string& field) {
  // Reads whitespace-separated tokens. When a token equals the field (colon included), the next
  // token is its number: kB for VmRSS and VmHWM, a count for Threads.
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      long value = 0;
      status >> value;
      return value;
    }
    // Any other key skips the rest of its line, so a value is never mistaken for a key.
    status.ignore(4096, '\n');
  }
  // -1 when the field is absent or the file could not be read.
  return -1;
}

double cpu_seconds() {
  // User plus system CPU time of the whole process, so the engine's threads count too. Seconds and
  // microseconds are summed separately before combining.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void print_machine(const std::string& root) {
  // Stays "unknown" when /proc/cpuinfo has no "model name" line.
  std::string model = "unknown";
  {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
      if (line.rfind("model name", 0) == 0) {
        // Skips the colon and the space after it.
        model = line.substr(line.find(':') + 2);
        break;
      }
    }
  }
  utsname name{};
  uname(&name);
  struct statfs fs {};
  // When statfs fails, the filesystem type prints as 0 and no tmpfs warning is shown.
  const bool statted = statfs(root.c_str(), &fs) == 0;
  const bool tmpfs = statted && fs.f_type == 0x01021994;  // TMPFS_MAGIC
  std::printf("machine: %s, %ld cpus, %s %s; data root %s (filesystem type 0x%lx%s)\n", model.c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), name.sysname, name.release,
              std::filesystem::absolute(root).c_str(), statted ? static_cast<unsigned long>(fs.f_type) : 0UL,
              tmpfs ? ", TMPFS: sync figures are meaningless" : "");
}

// A fresh directory for one scenario, removed when the scenario ends.
class ScratchDir {
 public:
  // The process id in the name keeps the parent and its child processes, or two concurrent runs,
  // from sharing a directory. Anything left under the same name is removed before the directory is
  // created.
  ScratchDir(const std::string& root, const std::string& name)
      : path_(root + "/engine_bench." + std::to_string(::getpid()) + "." + name) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  // The error_code overload keeps the destructor from throwing. A directory that cannot be removed
  // is simply left behind.
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Aborts the process when a scenario outlives its time: a hung engine shows
// as this message rather than as a benchmark that never ends.
class Watchdog {
 public:
  // The thread waits on the condition variable for at most `limit`. wait_for with a predicate
  // returns false only when the time ran out with done_ still false, and only then does the
  // process abort.
  Watchdog(std::string scenario, std::chrono::seconds limit) : scenario_(std::move(scenario)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
        std::fprintf(stderr, "engine_bench: %s still running after %lld s, aborting (engine hang?)\n",
                     scenario_.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stdout);
        std::abort();
      }
    });
  }
  // done_ is set under the mutex before the notify, so the waiting thread cannot miss it between
  // checking the predicate and sleeping. The join makes the thread finish before the members it
  // uses are destroyed.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string scenario_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// "<prefix><n>", built by appending: GCC 12 at -O3 reports a false overlap
// in `const char* + std::string&&`.
std::string numbered(std::string prefix, long n) { return prefix.append(std::to_string(n)); }

// Without automatic compaction unless `compact_bytes` is given: the figures
// of the other benchmarks read the whole run from one log.
std::shared_ptr<Engine> open_fresh_engine(const std::string& dir, std::uint64_t compact_bytes = 0) {
  // Opens or creates the data directory's storage. Failure ends the benchmark, since nothing else
  // can be measured.
  auto storage = open_engine(dir);
  if (!storage) fail("open_engine " + dir, storage.error().message());
  Engine::Options options;
  options.idle_thread_timeout = 10s;
  options.compact_bytes = compact_bytes;
  return Engine::create(std::move(*storage), std::move(options));
}

void shut_down(Engine& engine) {
  // Waits up to 30 s for the engine to stop. An error ends the process.
  if (auto done = engine.shutdown(30s); !done) fail("shutdown", done.error().message());
}

// ---- lateness

// Returns success at once; records the run id and the instant each call
// started.
class RecordingHandler final : public TimerHandler {
 public:
  // Reserving the expected number of calls keeps vector reallocation under the lock from adding to
  // the handler's time while runs are measured.
  explicit RecordingHandler(std::size_t expected) { calls_.reserve(expected); }
  std::string name() const override { return "bench.record"; }
  std::expected<void, std::string> call(const std::string&, const std::string& run_id) override {
    // The instant is taken before the lock, so waiting for another call's append does not count as
    // lateness.
    const Instant started = Instant::now();
    std::lock_guard lock(mutex_);
    calls_.emplace_back(run_id, started);
    return {};
  }
  std::vector<std::pair<std::string, Instant>> take() {
    std::lock_guard lock(mutex_);
    // Moves the recorded calls out under the lock. Callers take them only after the engine has
    // shut down, so no call adds to the moved-from vector.
    return std::move(calls_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Instant>> calls_;
};

// One AofWriter::append_line of a line of `bytes` bytes (about 180 by
// default), sync included, in microseconds: `samples` values after a warm-up.
std::vector<double> measure_sync(const std::string& dir, int samples, std::size_t bytes = 180) {
  // The floor uses its own file in the scenario directory, on the same disk as the engine's log,
  // so it measures the same sync cost.
  auto writer = AofWriter::open(dir + "/floor.aof");
  if (!writer) fail("open floor log", writer.error().message());
  std::string line =
      "{\"v\":1,\"ts\":\"2026-05-01T12:00:00.123456789Z\",\"event\":\"RUN_STARTED\",\"timer_id\":\"t999\","
      "\"run_id\":\"run_01HZY3K1M8V2Q5T7W9X0B4C6D8\",\"attempt\":1,\"pad\":\"";
  // Pads so that the finished line is `bytes` characters, counting the two closing characters
  // appended next. For a prefix of length P and bytes = 180, it appends 178 - P 'x's. A prefix
  // already longer than bytes - 2 gets no padding.
  line.append(std::max<std::size_t>(bytes, line.size() + 2) - line.size() - 2, 'x');
  line += "\"}";
  std::vector<double> micros;
  // The first 20 appends warm the file and the disk path up and are not kept.
  for (int i = 0; i < 20 + samples; ++i) {
    const auto start = Steady::now();
    if (auto done = writer->append_line(line); !done) fail("floor append", done.error().message());
    const double us = std::chrono::duration<double, std::micro>(Steady::now() - start).count();
    if (i >= 20) micros.push_back(us);
  }
  // Removed so that the floor file does not sit beside the engine's data during the run.
  std::filesystem::remove(dir + "/floor.aof");
  return micros;
}

// The number of runs in one time slice and the median and 99th percentile of their lateness.
struct Window {
  std::size_t runs = 0;
  double p50 = 0, p99 = 0;
};

// Selects calls whose offset from the scheduler's start lies in the half-open range [from_s, to_s)
// seconds, so adjacent one-second windows never count a call twice.
Window window_of(const std::vector<std::pair<double, double>>& offset_lateness, double from_s, double to_s) {
  std::vector<double> late;
  for (const auto& [offset, lateness] : offset_lateness) {
    if (offset >= from_s && offset < to_s) late.push_back(lateness);
  }
  return Window{late.size(), percentile(late, 0.5), percentile(late, 0.99)};
}

// Measures sync cost first, then runs n one-second timers for `seconds`. It then matches each
// recorded call to its RUN_DUE in the log by run id to compute lateness, and prints the figures
// and a verdict on whether the rate and lateness held.
void bench_lateness(const std::string& root, int n, int seconds) {
  std::printf("\n== lateness: %d timers every 1 s, function returns at once, %d s, system clock\n", n, seconds);
  // The limit is the run length plus 300 s of margin for the floor samples, registration, shutdown
  // and log reading.
  Watchdog watchdog(numbered("lateness ", n), std::chrono::seconds(seconds + 300));
  ScratchDir scratch(root, numbered("lateness", n));

  // The floor, on the same disk and in the same run.
  const std::vector<double> sync_us = measure_sync(scratch.path(), 200);
  // The floor samples are in microseconds and are printed in milliseconds.
  const double sync_median_ms = percentile(sync_us, 0.5) / 1e3;
  const double sync_p99_ms = percentile(sync_us, 0.99) / 1e3;
  std::printf("sync floor: append_line of 180 B + sync: median %.3f ms, p90 %.3f ms, p99 %.3f ms, "
              "min %.3f ms, max %.3f ms (200 samples)\n",
              sync_median_ms, percentile(sync_us, 0.9) / 1e3, sync_p99_ms, percentile(sync_us, 0) / 1e3,
              percentile(sync_us, 1) / 1e3);

  const std::string dir = scratch.path() + "/data";
  auto engine = open_fresh_engine(dir);
  // Capacity for n calls per second over the run, plus three seconds of slack for runs at its
  // edges.
  auto handler = std::make_shared<RecordingHandler>(static_cast<std::size_t>(n) * (seconds + 3));

  // All timers in one call, as `start` registers the queued ones: one group.
  std::vector<TimerRegistration> registrations;
  for (int i = 0; i < n; ++i) {
    // Ids t0 … t{n-1}, each on a one-second period, all sharing one handler.
    registrations.push_back(TimerRegistration{numbered("t", i), EverySchedule{1}, std::nullopt, std::nullopt, handler,
                                              std::nullopt});
  }
  // The difference in groups_written around the call is the number of group writes this
  // registration caused.
  const std::uint64_t groups_before_register = engine->groups_written();
  const auto register_start = Steady::now();
  if (auto done = engine->register_timers(std::move(registrations)); !done) fail("register", done.error().message());
  std::printf("register %d timers in one call: %.1f ms (%llu group write)\n", n, ms_since(register_start),
              static_cast<unsigned long long>(engine->groups_written() - groups_before_register));
  // Peak thread count while the engine runs.
  std::atomic<bool> sampling{true};
  // The count before the sampler starts is the starting peak. Only the sampler thread stores to it
  // afterwards.
  std::atomic<long> peak_threads{proc_status("Threads:")};
  // Samples the thread count every 100 ms until `sampling` is cleared, so a peak shorter than 100
  // ms may be missed.
  std::thread sampler([&] {
    while (sampling.load()) {
      const long threads = proc_status("Threads:");
      if (threads > peak_threads.load()) peak_threads.store(threads);
      std::this_thread::sleep_for(100ms);
    }
  });

  // The disk's sync latency while the engine runs: a probe appends and
  // syncs a line of its own every 20 ms to a file beside the log.
  std::vector<double> probe_ms;
  // probe_ms is written only by this thread until it is joined, and is read only after that join.
  std::thread probe([&] {
    auto writer = AofWriter::open(scratch.path() + "/probe.aof");
    if (!writer) fail("open probe log", writer.error().message());
    const std::string line(180, 'p');
    while (sampling.load()) {
      const auto start = Steady::now();
      if (auto done = writer->append_line(line); !done) fail("probe append", done.error().message());
      probe_ms.push_back(ms_since(start));
      std::this_thread::sleep_for(20ms);
    }
  });

  // started_at is on the system clock so it can be compared with the log's scheduled_at instants.
  // wall_start is on the steady clock for the elapsed time.
  const Instant started_at = Instant::now();
  const double cpu_before = cpu_seconds();
  const auto wall_start = Steady::now();
  const std::uint64_t groups_before_runs = engine->groups_written();
  if (auto done = engine->start_scheduler(); !done) fail("start_scheduler", done.error().message());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto shutdown_start = Steady::now();
  shut_down(*engine);
  // Counts the group writes from the scheduler's start through shutdown, shutdown's own writes
  // included.
  const std::uint64_t run_groups = engine->groups_written() - groups_before_runs;
  const double shutdown_ms = ms_since(shutdown_start);
  const double cpu_used = cpu_seconds() - cpu_before;
  const double wall_s = ms_since(wall_start) / 1e3;
  // The sampler and the probe stop only after shutdown, so their figures cover the whole run and
  // the shutdown.
  sampling.store(false);
  sampler.join();
  probe.join();
  // The engine is released before its log is read, so the read sees the log with nothing left
  // writing to it.
  engine.reset();
  std::printf("disk sync while running (probe: a 180 B line + sync every 20 ms, %zu samples): p50 %.3f ms, "
              "p99 %.3f ms, max %.3f ms\n",
              probe_ms.size(), percentile(probe_ms, 0.5), percentile(probe_ms, 0.99), percentile(probe_ms, 1));

  const auto calls = handler->take();
  // Reads every entry of the single log. Automatic compaction is off in this scenario, so the log
  // holds the whole run.
  auto entries = read_aof(dir + "/vesk.aof");
  if (!entries) fail("read_aof", entries.error().message());
  std::unordered_map<std::string, Instant> scheduled;
  std::unordered_map<std::string, std::string> timer_of;
  std::size_t created = 0, due = 0, started = 0, succeeded = 0, other = 0;
  for (const LogEntry& entry : *entries) {
    if (std::holds_alternative<TimerCreated>(entry.event)) {
      ++created;
    } else if (const auto* run = std::get_if<RunDue>(&entry.event)) {
      ++due;
      // A second RUN_DUE with the same run id ends the benchmark, since the map would otherwise
      // keep only one of the two scheduled instants.
      if (!scheduled.emplace(run->run_id, run->scheduled_at).second) fail("log", "RUN_DUE twice for " + run->run_id);
      // Maps each run to its timer, so the first call of each timer can be picked out below.
      timer_of.emplace(run->run_id, run->timer_id);
    } else if (std::holds_alternative<RunStarted>(entry.event)) {
      ++started;
    } else if (std::holds_alternative<RunSucceeded>(entry.event)) {
      ++succeeded;
    } else {
      // Any event besides the four counted kinds marks the run as inconsistent in the check below.
      ++other;
    }
  }
  // Bytes per line is the file size divided by the number of parsed entries.
  const auto log_bytes = std::filesystem::file_size(dir + "/vesk.aof");
  std::printf("log: %zu lines, %.1f B per line; TIMER_CREATED %zu, RUN_DUE %zu, RUN_STARTED %zu, "
              "RUN_SUCCEEDED %zu, other %zu; function calls %zu\n",
              entries->size(), static_cast<double>(log_bytes) / static_cast<double>(entries->size()), created, due,
              started, succeeded, other, calls.size());
  // Expects exactly one TIMER_CREATED per timer, one RUN_STARTED and one RUN_SUCCEEDED for every
  // RUN_DUE, and one handler call per success. Any mismatch is printed, but the figures are still
  // computed.
  if (created != static_cast<std::size_t>(n) || due != started || started != succeeded || succeeded != calls.size() ||
      other != 0) {
    std::printf("FAULT: the counts above disagree (expected %d TIMER_CREATED and equal run counts)\n", n);
  }

  // (seconds after the scheduler started, lateness in ms) per call.
  std::vector<std::pair<double, double>> runs;
  runs.reserve(calls.size());
  std::vector<double> lateness;
  lateness.reserve(calls.size());
  std::vector<double> burst;  // the first run of every timer
  // The same measured from the scheduler's start when a run was due before
  // it: registering N timers takes N syncs, and whatever part of it exceeds
  // the one-second period is waiting that no scheduler could avoid.
  std::vector<double> lateness_from_start;
  std::vector<double> burst_from_start;
  std::size_t due_before_start = 0;
  // Records which timers have already had a call, in the order calls were recorded.
  std::unordered_map<std::string, bool> seen_timer;
  std::size_t unmatched = 0;
  for (const auto& [run_id, call_start] : calls) {
    const auto it = scheduled.find(run_id);
    // Calls without a matching RUN_DUE are counted and left out of every figure.
    if (it == scheduled.end()) {
      ++unmatched;
      continue;
    }
    const double late = ms_between(it->second, call_start);
    // Clamps the scheduled instant to the scheduler's start. For a run scheduled 0.4 s before
    // start whose call began 5 ms after start, late is 405 ms and late_from_start is 5 ms.
    const double late_from_start = ms_between(std::max(it->second, started_at), call_start);
    if (it->second < started_at) ++due_before_start;
    lateness.push_back(late);
    lateness_from_start.push_back(late_from_start);
    // The offset in seconds since the scheduler started places each call in the per-second
    // windows.
    runs.emplace_back(ms_between(started_at, call_start) / 1e3, late);
    // run_id is known to be in `scheduled`, and every id put there was also put in timer_of, so
    // operator[] finds an existing entry rather than inserting. The first call seen for each timer
    // goes to the burst figures.
    if (seen_timer.emplace(timer_of[run_id], true).second) {
      burst.push_back(late);
      burst_from_start.push_back(late_from_start);
    }
  }
  if (unmatched != 0) std::printf("FAULT: %zu calls have no RUN_DUE with their run id\n", unmatched);

  // The rate can approach n runs per second at most, since each timer fires once a second and its
  // next run follows its run time.
  std::printf("runs: %zu in %.1f s = %.1f runs/s (at most ~%d/s: every timer once a second plus its run time); "
              "process CPU %.1f%% of one core; peak threads %ld; shutdown %.1f ms\n",
              lateness.size(), wall_s, static_cast<double>(lateness.size()) / wall_s, n,
              cpu_used / wall_s * 100, peak_threads.load(), shutdown_ms);
  // A figure below 1 per run means several runs shared one write and sync. The empty check avoids
  // a division by zero.
  std::printf("group writes (one write + one sync each) while running: %llu = %.3f per run\n",
              static_cast<unsigned long long>(run_groups),
              lateness.empty() ? 0.0 : static_cast<double>(run_groups) / static_cast<double>(lateness.size()));
  std::printf("lateness (call start - scheduled_at), all runs: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms, "
              "min %.2f ms\n",
              percentile(lateness, 0.5), percentile(lateness, 0.9), percentile(lateness, 0.99),
              percentile(lateness, 1), percentile(lateness, 0));
  std::printf("lateness, first run of each timer (%zu runs): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", burst.size(),
              percentile(burst, 0.5), percentile(burst, 0.99), percentile(burst, 1));
  std::printf("runs due before the scheduler started: %zu; lateness from max(scheduled_at, scheduler start): "
              "all runs p50 %.2f ms, p99 %.2f ms, max %.2f ms; first runs p50 %.2f ms, p99 %.2f ms\n",
              due_before_start, percentile(lateness_from_start, 0.5), percentile(lateness_from_start, 0.99),
              percentile(lateness_from_start, 1), percentile(burst_from_start, 0.5),
              percentile(burst_from_start, 0.99));

  // The first and last five seconds of the run, in seconds since the scheduler started. With
  // `seconds` below 10 the two windows overlap.
  const Window first = window_of(runs, 0, 5);
  const Window last = window_of(runs, seconds - 5, seconds);
  std::printf("first 5 s: %zu runs, lateness p50 %.2f ms, p99 %.2f ms; last 5 s: %zu runs, lateness p50 %.2f ms, "
              "p99 %.2f ms\n",
              first.runs, first.p50, first.p99, last.runs, last.p50, last.p99);
  std::string counts = "runs per second:";
  std::string medians = "lateness p50 per second (ms):";
  // One count and one median per whole second of the run. A second with no calls shows 0 runs and
  // a median of 0.
  for (int s = 0; s < seconds; ++s) {
    const Window w = window_of(runs, s, s + 1);
    counts += ' ';
    counts += std::to_string(w.runs);
    char text[32];
    std::snprintf(text, sizeof text, " %.1f", w.p50);
    medians += text;
  }
  std::printf("%s\n%s\n", counts.c_str(), medians.c_str());
  // The rate holds when the last five seconds have at least 90% of the first five's runs. For
  // example, 500 runs first requires at least 450 last.
  const bool rate_held = static_cast<double>(last.runs) >= 0.9 * static_cast<double>(first.runs);
  // Lateness holds when the last median is no more than the larger of 1.5 times and 2 ms above the
  // first. A first median of 1 ms allows up to 3 ms. A first median of 10 ms allows up to 15 ms.
  const bool lateness_held = last.p50 <= std::max(first.p50 * 1.5, first.p50 + 2.0);
  std::printf("kept up: %s (last 5 s runs %s 90%% of the first 5 s; last 5 s lateness p50 %s first 5 s p50)\n",
              rate_held && lateness_held ? "yes" : "NO", rate_held ? ">=" : "<",
              lateness_held ? "not above" : "RISING above");

}

// ---- compaction
// N timers of 1 s while the log is compacted automatically every
// `compact_bytes`: the data directory's largest size, and the lateness of
// the calls around each compaction against the others. Lateness is known
// for the runs whose RUN_DUE is in the two kept log generations.
void bench_compaction(const std::string& root, int n, int seconds, std::uint64_t compact_bytes) {
  // compact_bytes is divided by 1 << 20 to print it in MiB.
  std::printf("\n== compaction: %d timers every 1 s, automatic compaction every %.1f MiB, %d s\n", n,
              static_cast<double>(compact_bytes) / (1 << 20), seconds);
  Watchdog watchdog(numbered("compaction ", n), std::chrono::seconds(seconds + 300));
  ScratchDir scratch(root, numbered("compaction", n));
  const std::vector<double> sync_us = measure_sync(scratch.path(), 200);
  std::printf("sync floor: append_line of 180 B + sync: median %.3f ms, p99 %.3f ms\n",
              percentile(sync_us, 0.5) / 1e3, percentile(sync_us, 0.99) / 1e3);

  const std::string dir = scratch.path() + "/data";
  // Unlike the other scenarios, automatic compaction is on here, with the threshold taken from the
  // command line.
  auto engine = open_fresh_engine(dir, compact_bytes);
  auto handler = std::make_shared<RecordingHandler>(static_cast<std::size_t>(n) * (seconds + 3));
  std::vector<TimerRegistration> registrations;
  for (int i = 0; i < n; ++i) {
    registrations.push_back(TimerRegistration{numbered("t", i), EverySchedule{1}, std::nullopt, std::nullopt, handler,
                                              std::nullopt});
  }
  if (auto done = engine->register_timers(std::move(registrations)); !done) fail("register", done.error().message());

  // Every 10 ms: the directory's size, and a new log (a compaction's rotation).
  std::atomic<bool> sampling{true};
  // largest_dir and rotations are written only by the sampler thread and are read only after it is
  // joined.
  std::uintmax_t largest_dir = 0;
  std::vector<Instant> rotations;
  std::thread sampler([&] {
    std::error_code error;
    std::uintmax_t inode = 0;
    while (sampling.load()) {
      std::uintmax_t total = 0;
      // The error_code overloads keep a file that vanishes mid-compaction from throwing out of the
      // sampler thread.
      for (const auto& file : std::filesystem::directory_iterator(dir, error)) {
        if (file.is_regular_file(error)) total += file.file_size(error);
      }
      largest_dir = std::max(largest_dir, total);
      struct stat info{};
      // A compaction is detected as a change of vesk.aof's inode. The first successful stat only
      // records the inode. A rotation is seen up to 10 ms late, and two rotations within one 10 ms
      // interval show as one.
      if (::stat((dir + "/vesk.aof").c_str(), &info) == 0) {
        if (inode != 0 && info.st_ino != inode) rotations.push_back(Instant::now());
        inode = info.st_ino;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  const Instant started_at = Instant::now();
  if (auto done = engine->start_scheduler(); !done) fail("start_scheduler", done.error().message());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  shut_down(*engine);
  sampling.store(false);
  sampler.join();
  engine.reset();

  std::unordered_map<std::string, Instant> scheduled;
  // Reads the previous generation first. emplace keeps the first instant seen, so a run id in both
  // files keeps its value from the older one.
  for (const char* name : {"/vesk.aof.old", "/vesk.aof"}) {
    if (!std::filesystem::exists(dir + name)) continue;
    auto entries = read_aof(dir + name);
    if (!entries) fail("read_aof", entries.error().message());
    for (const LogEntry& entry : *entries) {
      if (const auto* run = std::get_if<RunDue>(&entry.event)) scheduled.emplace(run->run_id, run->scheduled_at);
    }
  }
  // Calls that started within a second after a rotation, against the rest.
  std::vector<double> near, apart;
  for (const auto& [run_id, call_start] : handler->take()) {
    const auto it = scheduled.find(run_id);
    // Calls whose RUN_DUE lies in a log generation no longer kept have no known schedule and are
    // left out.
    if (it == scheduled.end()) continue;
    const double late = ms_between(it->second, call_start);
    bool close = false;
    // A call counts as near when it started within 1000 ms before or after any detected rotation.
    for (const Instant& rotation : rotations) {
      const double after_ms = ms_between(rotation, call_start);
      close = close || (after_ms > -1000 && after_ms < 1000);
    }
    (close ? near : apart).push_back(late);
  }
  // The elapsed time is taken after shutdown, so it includes shutdown. The ratio shows how far
  // above the threshold the directory grew.
  std::printf("compactions (new logs seen): %zu in %.0f s; largest data directory %.2f MiB (%.2f x the threshold)\n",
              rotations.size(), ms_between(started_at, Instant::now()) / 1e3,
              static_cast<double>(largest_dir) / (1 << 20),
              static_cast<double>(largest_dir) / static_cast<double>(compact_bytes));
  std::printf("lateness of calls within 1 s of a compaction (%zu): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              near.size(), percentile(near, 0.5), percentile(near, 0.99), percentile(near, 1));
  std::printf("lateness of the other calls in the kept logs (%zu): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              apart.size(), percentile(apart, 0.5), percentile(apart, 0.99), percentile(apart, 1));
}

// Returns success without recording anything, for scenarios that do not measure the calls
// themselves.
class NoopHandler final : public TimerHandler {
 public:
  std::string name() const override { return "bench.noop"; }
  std::expected<void, std::string> call(const std::string&, const std::string&) override { return {}; }
};

// ---- burst: N one-shot timers due at the same instant.

void bench_burst(const std::string& root, int n) {
  std::printf("\n== burst: %d timers due at the same instant, function returns at once\n", n);
  // A fixed 300 s limit, since the scenario waits at most 60 s for the runs after registering.
  Watchdog watchdog(numbered("burst ", n), std::chrono::seconds(300));
  ScratchDir scratch(root, numbered("burst", n));
  const std::vector<double> sync_us = measure_sync(scratch.path(), 200);
  std::printf("sync floor: append_line of 180 B + sync: median %.3f ms, p99 %.3f ms\n", percentile(sync_us, 0.5) / 1e3,
              percentile(sync_us, 0.99) / 1e3);
  const std::string dir = scratch.path() + "/data";
  auto engine = open_fresh_engine(dir);
  auto handler = std::make_shared<RecordingHandler>(static_cast<std::size_t>(n));
  // The shared due instant is two seconds ahead. If registering and starting take longer than
  // that, the runs are already due at start and the measured delay includes the overrun.
  const Instant due = *add_seconds(Instant::now(), 2);
  std::vector<TimerRegistration> registrations;
  for (int i = 0; i < n; ++i) {
    registrations.push_back(
        TimerRegistration{numbered("t", i), AtSchedule{due}, std::nullopt, std::nullopt, handler, std::nullopt});
  }
  // All timers are registered in one call before the scheduler starts.
  if (auto done = engine->register_timers(std::move(registrations)); !done) fail("register", done.error().message());
  if (auto done = engine->start_scheduler(); !done) fail("start_scheduler", done.error().message());
  // Group writes are counted from the scheduler's start, so registration's writes are excluded.
  const std::uint64_t groups_before = engine->groups_written();
  const auto deadline = Steady::now() + 60s;
  while (Steady::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    // Polls every 50 ms. It stops once the due instant has passed, at least two group writes have
    // happened since start, and the last-registered timer reports a last status. Otherwise it
    // stops at the 60 s deadline.
    if (Instant::now() > due && engine->groups_written() - groups_before >= 2) {
      // Started and settled: no run left in flight.
      if (auto status = engine->status(numbered("t", n - 1)); status && status->last_status) break;
    }
  }
  shut_down(*engine);
  const auto calls = handler->take();
  std::vector<double> lateness;
  // Every delay is measured from the one shared due instant, so percentiles 0 and 1 are the first
  // and last call to start.
  for (const auto& [run_id, started] : calls) lateness.push_back(ms_between(due, started));
  std::printf("calls: %zu of %d; start after the due instant: first %.2f ms, p50 %.2f ms, p99 %.2f ms, last %.2f ms; "
              "group writes %llu\n",
              calls.size(), n, percentile(lateness, 0), percentile(lateness, 0.5), percentile(lateness, 0.99),
              percentile(lateness, 1), static_cast<unsigned long long>(engine->groups_written() - groups_before));
}

// ---- registrations: one at a time on an idle engine, and from 8 threads at once.

void bench_register(const std::string& root, int n) {
  std::printf("\n== register: %d timers one call each, on a running engine\n", n);
  Watchdog watchdog(numbered("register ", n), std::chrono::seconds(300));
  ScratchDir scratch(root, numbered("register", n));
  const std::string dir = scratch.path() + "/data";
  auto engine = open_fresh_engine(dir);
  // The scheduler runs during the measurement. Every timer has a one-day period, so none comes due
  // while registrations are measured.
  if (auto done = engine->start_scheduler(); !done) fail("start_scheduler", done.error().message());
  auto handler = std::make_shared<NoopHandler>();

  // One registration against one synced append of a line as long as its
  // TIMER_CREATED line (about 330 bytes), taken in turns so that both see
  // the same disk.
  auto floor_log = AofWriter::open(scratch.path() + "/floor.aof");
  if (!floor_log) fail("open floor log", floor_log.error().message());
  const std::string floor_line(330, 'x');
  std::vector<double> floor_ms;
  std::vector<double> single_ms;
  // 220 rounds, the first 20 discarded. Each round does one floor append and then one
  // registration, so both samples see the same disk conditions.
  for (int i = 0; i < 220; ++i) {
    auto start = Steady::now();
    if (auto done = floor_log->append_line(floor_line); !done) fail("floor append", done.error().message());
    const double floor = ms_since(start);
    start = Steady::now();
    // Ids single0 … single219, apart from the ids used by the threaded rounds below.
    auto done = engine->register_timer(numbered("single", i), EverySchedule{86400}, std::nullopt, std::nullopt, handler);
    if (!done) fail("register", done.error().message());
    if (i >= 20) {
      floor_ms.push_back(floor);
      single_ms.push_back(ms_since(start));
    }
  }
  const double floor_median = percentile(floor_ms, 0.5);
  std::printf("sync floor: append_line of 330 B + sync: median %.3f ms, p99 %.3f ms (taken in turns with the "
              "registrations below)\n",
              floor_median, percentile(floor_ms, 0.99));
  // The ratio compares medians: 1.00 means a registration costs about one synced append.
  std::printf("one registration on an idle engine: median %.3f ms, p99 %.3f ms = %.2f x the sync floor's median\n",
              percentile(single_ms, 0.5), percentile(single_ms, 0.99), percentile(single_ms, 0.5) / floor_median);

  // Ids carry the thread count ("t1-", "t8-"), so the 8-thread round registers new timers rather
  // than the 1-thread round's.
  for (const int threads : {1, 8}) {
    const std::uint64_t groups_before = engine->groups_written();
    const auto start = Steady::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Thread t takes ids t, t + threads, t + 2·threads and so on, so every id from 0 to n-1 is
        // registered exactly once. With n = 1000 and 8 threads, thread 3 takes 3, 11, …, 995.
        for (int i = t; i < n; i += threads) {
          auto done = engine->register_timer(numbered("t" + std::to_string(threads) + "-", i), EverySchedule{86400},
                                             std::nullopt, std::nullopt, handler);
          if (!done) fail("register", done.error().message());
        }
      });
    }
    for (auto& worker : workers) worker.join();
    // Fewer group writes than calls means registrations from concurrent threads were written and
    // synced together.
    const std::uint64_t groups = engine->groups_written() - groups_before;
    std::printf("%d registrations from %d thread(s): %.1f ms; %llu group writes = %.3f syncs per call\n", n, threads,
                ms_since(start), static_cast<unsigned long long>(groups), static_cast<double>(groups) / n);
  }
  shut_down(*engine);
}

// ---- memory

TimerSpec memory_spec(int i) {
  // Zero-padded to six digits, so timer 42 is "timer-000042". The id, schedule and created_at are
  // derived only from i, so the log and the later re-registration describe the same timers.
  char id[32];
  std::snprintf(id, sizeof id, "timer-%06d", i);
  return TimerSpec{id, CronSchedule{"*/15 * * * *"}, RetryPolicy{}, "Europe/Paris",
                   Instant{1'780'000'000 + i, 123'456'789}};
}

void bench_memory(const std::string& root, int n) {
  std::printf("\n== memory: %d cron timers rebuilt from the log, then registered again unchanged\n", n);
  Watchdog watchdog("memory", 900s);
  ScratchDir scratch(root, "memory");
  const std::string dir = scratch.path() + "/data";
  // The data directory is created by hand because the log is written directly, before any engine
  // opens it.
  std::filesystem::create_directories(dir);
  const auto write_start = Steady::now();
  {
    // The log is written without syncs and without the engine, one encoded TIMER_CREATED per line,
    // so building it does not depend on registration speed.
    std::ofstream out(dir + "/vesk.aof", std::ios::binary | std::ios::trunc);
    for (int i = 0; i < n; ++i) {
      const TimerSpec spec = memory_spec(i);
      out << encode_log_entry(LogEntry{1, spec.created_at, TimerCreated{spec}}) << '\n';
    }
    // The stream's state is checked once, after all writes, and a failed write anywhere ends the
    // benchmark.
    if (!out) fail("write log", "ofstream failed");
  }
  const auto log_bytes = std::filesystem::file_size(dir + "/vesk.aof");
  std::printf("log written (no syncs): %.1f MB, %.0f B per line, %.0f ms\n", static_cast<double>(log_bytes) / 1e6,
              static_cast<double>(log_bytes) / n, ms_since(write_start));

  // VmRSS is in kB, so the per-timer figures multiply by 1024 and divide by n. A growth of 80,000
  // kB over 100,000 timers gives 80,000 × 1024 / 100,000 ≈ 819 B per timer.
  const long rss_before = proc_status("VmRSS:");
  const auto open_start = Steady::now();
  auto engine = open_fresh_engine(dir);
  const double open_ms = ms_since(open_start);
  const long rss_opened = proc_status("VmRSS:");

  auto handler = std::make_shared<NoopHandler>();
  const auto register_start = Steady::now();
  // Registers every timer again with the same id, schedule, retry policy and zone. The check on
  // the log's size below expects none of these to be written.
  for (int i = 0; i < n; ++i) {
    TimerSpec spec = memory_spec(i);
    auto done = engine->register_timer(spec.id, std::move(spec.schedule), RetryPolicy{}, std::string("Europe/Paris"),
                                       handler);
    if (!done) fail("register", done.error().message());
  }
  const double register_ms = ms_since(register_start);
  const long rss_registered = proc_status("VmRSS:");
  const auto log_after = std::filesystem::file_size(dir + "/vesk.aof");
  std::printf("open_engine + Engine::create: %.0f ms; register all %d: %.0f ms (%.2f us each); log grew by %lld B\n",
              open_ms, n, register_ms, register_ms * 1e3 / n,
              static_cast<long long>(log_after) - static_cast<long long>(log_bytes));
  if (log_after != log_bytes) std::printf("FAULT: registering unchanged timers appended to the log\n");

  // Covers the whole growth from before opening through re-registration. This is the figure held
  // against the 1024 B goal.
  const double per_timer = static_cast<double>(rss_registered - rss_before) * 1024.0 / n;
  std::printf("VmRSS: %.1f MiB before open, %.1f MiB after create (+%.0f B/timer), %.1f MiB after register "
              "(+%.0f B/timer); VmHWM %.1f MiB\n",
              rss_before / 1024.0, rss_opened / 1024.0, static_cast<double>(rss_opened - rss_before) * 1024.0 / n,
              rss_registered / 1024.0, static_cast<double>(rss_registered - rss_opened) * 1024.0 / n,
              proc_status("VmHWM:") / 1024.0);
  // Returns free heap memory to the system, so the second figure leaves out memory that was freed
  // but still held by the allocator.
  malloc_trim(0);
  const long rss_trimmed = proc_status("VmRSS:");
  std::printf("bytes per timer: %.0f B (goal <= 1024 B: %s); after malloc_trim(0): %.0f B\n", per_timer,
              per_timer <= 1024 ? "meets" : "MISSES",
              static_cast<double>(rss_trimmed - rss_before) * 1024.0 / n);

  std::vector<double> list_ms;
  for (int round = 0; round < 10; ++round) {
    const auto start = Steady::now();
    // Ten calls, each checked to return all n timers.
    const auto all = engine->list();
    list_ms.push_back(ms_since(start));
    if (all.size() != static_cast<std::size_t>(n)) {
      std::printf("FAULT: list() returned %zu timers, expected %d\n", all.size(), n);
    }
  }
  std::printf("list() of %d: median %.2f ms, min %.2f ms, max %.2f ms (10 calls; goal <= 50 ms: %s)\n", n,
              percentile(list_ms, 0.5), percentile(list_ms, 0), percentile(list_ms, 1),
              percentile(list_ms, 0.5) <= 50 ? "meets" : "MISSES");

  std::vector<std::string> ids;
  ids.reserve(n);
  for (int i = 0; i < n; ++i) ids.push_back(memory_spec(i).id);
  constexpr int kCalls = 1'000'000;
  constexpr int kBatch = 10'000;
  // A fixed seed gives the same sequence of ids on every run, so runs are comparable.
  std::mt19937 random(20260501);
  std::uniform_int_distribution<int> pick(0, n - 1);
  // The random picks are drawn before timing, so generating them is not part of the status()
  // figures.
  std::vector<int> picks(kCalls);
  for (int& p : picks) p = pick(random);
  std::vector<double> batch_ns;
  std::size_t found = 0;
  // 100 batches of 10,000 calls. Each value is one batch's average time per call, so the
  // percentiles are over batch averages, not single calls.
  for (int b = 0; b < kCalls / kBatch; ++b) {
    const auto start = Steady::now();
    for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
      if (engine->status(ids[static_cast<std::size_t>(picks[static_cast<std::size_t>(i)])])) ++found;
    }
    batch_ns.push_back(std::chrono::duration<double, std::nano>(Steady::now() - start).count() / kBatch);
  }
  // Every picked id was registered, so anything short of one success per call is reported.
  if (found != static_cast<std::size_t>(kCalls)) std::printf("FAULT: status() found %zu of %d ids\n", found, kCalls);
  std::printf("status(id) random ids: median %.0f ns per call, p10 %.0f, p90 %.0f, min %.0f, max %.0f "
              "(%d batches of %d; goal <= 2000 ns: %s)\n",
              percentile(batch_ns, 0.5), percentile(batch_ns, 0.1), percentile(batch_ns, 0.9),
              percentile(batch_ns, 0), percentile(batch_ns, 1), kCalls / kBatch, kBatch,
              percentile(batch_ns, 0.5) <= 2000 ? "meets" : "MISSES");
  shut_down(*engine);
}

// ---- idle

void measure_idle(const std::string& label, Engine& engine, int seconds) {
  if (auto done = engine.start_scheduler(); !done) fail("start_scheduler", done.error().message());
  // The first second after start is left out of the measurement.
  std::this_thread::sleep_for(1s);  // let start-up settle
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double wall = ms_since(start) / 1e3;
  // Converts a timeval to seconds, so user and system time can be differenced separately.
  const auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double user = seconds_of(after.ru_utime) - seconds_of(before.ru_utime);
  const double sys = seconds_of(after.ru_stime) - seconds_of(before.ru_stime);
  // Process CPU over wall time: 5 ms of CPU over 10 s is 0.05%, under the 0.1% goal.
  const double percent = (user + sys) / wall * 100;
  std::printf("%s: CPU %.4f%% of one core over %.1f s (user %.2f ms, sys %.2f ms; %.1f voluntary context switches/s)"
              " (goal < 0.1%%: %s)\n",
              label.c_str(), percent, wall, user * 1e3, sys * 1e3,
              static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / wall, percent < 0.1 ? "meets" : "MISSES");
  // Each engine is started, measured and shut down here, so it is measured only once.
  shut_down(engine);
}

void bench_idle(const std::string& root, int seconds) {
  std::printf("\n== idle: started engines with nothing due, %d s each\n", seconds);
  // The limit is two measurements of `seconds` each, plus margin for registration, settling and
  // shutdown.
  Watchdog watchdog("idle", std::chrono::seconds(2 * seconds + 300));
  {
    // Each engine gets its own scratch directory, removed when its block ends.
    ScratchDir scratch(root, "idle1000");
    auto engine = open_fresh_engine(scratch.path() + "/data");
    auto handler = std::make_shared<NoopHandler>();
    // One-day periods keep all 1000 timers far from due during the measurement.
    for (int i = 0; i < 1000; ++i) {
      auto done =
          engine->register_timer(numbered("t", i), EverySchedule{86400}, std::nullopt, std::nullopt, handler);
      if (!done) fail("register", done.error().message());
    }
    measure_idle("1000 timers due in a day", *engine, seconds);
  }
  {
    ScratchDir scratch(root, "idle0");
    auto engine = open_fresh_engine(scratch.path() + "/data");
    measure_idle("no timers (loop polls every 100 ms)", *engine, seconds);
  }
}

// Runs one scenario in a child process, so that memory, threads and heap
// left behind by one scenario do not show in the next one's figures.
void run_apart(const std::function<void()>& scenario) {
  // Flushing before fork keeps buffered output from being printed by both processes.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) fail("fork", std::strerror(errno));
  if (child == 0) {
    scenario();
    std::fflush(stdout);
    // _Exit skips exit handlers and static destructors in the child. stdout was flushed by hand
    // just before.
    std::_Exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) fail("waitpid", std::strerror(errno));
  // A scenario ended by the watchdog's abort shows here as a signal, not as an exit status.
  if (WIFSIGNALED(status)) {
    std::printf("FAULT: scenario ended by signal %d\n", WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    std::printf("FAULT: scenario exited with status %d\n", WEXITSTATUS(status));
  }
}

int arg_or(int argc, char** argv, int index, int fallback) {
  // atoi gives 0 for text that is not a number, and the value is not range-checked.
  return argc > index ? std::atoi(argv[index]) : fallback;
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) {
  // With no arguments the command is "all".
  const std::string command = argc > 1 ? argv[1] : "all";
  if (command != "lateness" && command != "memory" && command != "idle" && command != "burst" &&
      command != "register" && command != "compaction" && command != "all") {
    // An unknown command prints usage and exits with status 2.
    std::fprintf(stderr, "usage: engine_bench [lateness|memory|idle|burst|register|compaction|all] [data root] [N] "
                         "[SECONDS] [COMPACT_MIB]\n");
    return 2;
  }
  const std::string root = argc > 2 ? argv[2] : "build/bench-data";
  // Created up front so that statfs in print_machine and every scratch directory have a parent to
  // use.
  std::filesystem::create_directories(root);
  // Line-buffered stdout makes each figure appear as soon as its line ends, including when output
  // is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vesk::print_machine(root);
  if (command == "lateness") {
    vesk::bench_lateness(root, vesk::arg_or(argc, argv, 3, 100), vesk::arg_or(argc, argv, 4, 30));
  } else if (command == "memory") {
    vesk::bench_memory(root, vesk::arg_or(argc, argv, 3, 100'000));
  } else if (command == "idle") {
    vesk::bench_idle(root, vesk::arg_or(argc, argv, 3, 10));
  } else if (command == "burst") {
    vesk::bench_burst(root, vesk::arg_or(argc, argv, 3, 10'000));
  } else if (command == "register") {
    vesk::bench_register(root, vesk::arg_or(argc, argv, 3, 1000));
  } else if (command == "compaction") {
    // The defaults are 1000 timers, 60 s and 4 MiB. The MiB count is shifted left by 20, so 4
    // becomes 4,194,304 bytes.
    vesk::bench_compaction(root, vesk::arg_or(argc, argv, 3, 1000), vesk::arg_or(argc, argv, 4, 60),
                           static_cast<std::uint64_t>(vesk::arg_or(argc, argv, 5, 4)) << 20);
  } else {
    // "all" runs each scenario in a child process of its own and waits for it before starting the
    // next. The compaction scenario runs only when asked for by name.
    vesk::run_apart([&] { vesk::bench_lateness(root, 100, 30); });
    vesk::run_apart([&] { vesk::bench_lateness(root, 1000, 30); });
    vesk::run_apart([&] { vesk::bench_memory(root, 100'000); });
    vesk::run_apart([&] { vesk::bench_idle(root, 10); });
    vesk::run_apart([&] { vesk::bench_burst(root, 10'000); });
    vesk::run_apart([&] { vesk::bench_register(root, 1000); });
  }
  return 0;
}
