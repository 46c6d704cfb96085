"""Figures of the Python module, printed as plain lines.

    .venv/bin/python bench/python_bench.py

- run cost: timers with every="0s" fire again as soon as their run ends; on a
  data directory in memory (/dev/shm) the appends cost almost nothing, so the
  time per run is the engine's and the binding's own work (the call, its
  signature inspection, the bookkeeping) plus three cheap appends.
- lateness: 1,000 Python timers of 1 s whose function returns at once, on a
  real disk (under build/bench-data): how late each call starts after its
  RUN_DUE's scheduled instant.
- status(name) and list() of 10,000 timers, after a start that registers
  them as one group.
"""

import datetime
import json
import os
import statistics
import tempfile
import time

import vesk


def instant_ns(text):
    """Nanoseconds since the epoch of a log timestamp ("...T...[.fraction]Z")."""
    whole, _, fraction = text.rstrip("Z").partition(".")
    seconds = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc).timestamp()
    return int(seconds) * 1_000_000_000 + int((fraction + "000000000")[:9])


def run_cost(timers=4, seconds=3.0):
    root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    data_dir = tempfile.mkdtemp(prefix="vesk-bench-", dir=root)
    calls = [0]

    def empty(run):
        calls[0] += 1

    for i in range(timers):
        vesk.schedule(f"t{i}", fn=empty, every="0s", max_attempts=1)
    vesk.start(data_dir)
    time.sleep(0.5)  # let the pool of run threads form
    first, begin = calls[0], time.perf_counter()
    time.sleep(seconds)
    runs, elapsed = calls[0] - first, time.perf_counter() - begin
    vesk.shutdown(timeout=10.0)
    started, spans = {}, []
    with open(os.path.join(data_dir, "vesk.aof"), encoding="utf-8") as log:
        for line in log:
            entry = json.loads(line)
            event = entry["event"]
            if event["type"] == "RUN_STARTED":
                started[event["run_id"]] = entry["ts"]
            elif event["type"] == "RUN_SUCCEEDED" and event["run_id"] in started:
                spans.append(instant_ns(entry["ts"]) - instant_ns(started[event["run_id"]]))
    spans.sort()
    print(f"run cost: {runs} runs of an empty function in {elapsed:.2f} s = {runs / elapsed:.0f} runs/s, "
          f"{elapsed / runs * 1e6:.1f} us per run ({timers} timers, data in {root or 'a temporary directory'})")
    print(f"from the RUN_STARTED line to the RUN_SUCCEEDED line (the call through the binding, the hand-over of "
          f"the engine lock, one in-memory append): p50 {spans[len(spans) // 2] / 1e3:.1f} us, "
          f"p10 {spans[len(spans) // 10] / 1e3:.1f} us, p90 {spans[len(spans) * 9 // 10] / 1e3:.1f} us")


def sync_floor(root, samples=200):
    """Append + fdatasync of one 180-byte line in `root`: the disk's part of
    every group, as text (median, p99, max in ms)."""
    path = os.path.join(root, "sync-probe")
    spans = []
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_TRUNC, 0o600)
    try:
        for _ in range(samples):
            begin = time.perf_counter()
            os.write(fd, b"x" * 179 + b"\n")
            os.fdatasync(fd)
            spans.append((time.perf_counter() - begin) * 1e3)
    finally:
        os.close(fd)
        os.remove(path)
    spans.sort()
    return (f"append + fdatasync of one line: median {spans[len(spans) // 2]:.3f} ms, "
            f"p99 {spans[len(spans) * 99 // 100]:.3f} ms, max {spans[-1]:.3f} ms ({samples} samples)")


def lateness(timers=1000, seconds=10.0):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench-data")
    os.makedirs(root, exist_ok=True)
    print(f"sync floor before: {sync_floor(root)}")
    data_dir = tempfile.mkdtemp(prefix="vesk-lateness-", dir=root)
    calls = []

    def record(run):
        calls.append((run["run_id"], time.time_ns()))

    for i in range(timers):
        vesk.schedule(f"t{i}", fn=record, every="1s", max_attempts=1)
    vesk.start(data_dir)
    time.sleep(seconds)
    vesk.shutdown(timeout=10.0)
    due = {}
    with open(os.path.join(data_dir, "vesk.aof"), encoding="utf-8") as log:
        for line in log:
            event = json.loads(line)["event"]
            if event["type"] == "RUN_DUE":
                due[event["run_id"]] = instant_ns(event["scheduled_at"])
    late = sorted((started - due[run_id]) / 1e6 for run_id, started in calls if run_id in due)
    second_half = sorted((started - due[run_id]) / 1e6 for run_id, started in calls[len(calls) // 2:] if run_id in due)
    print(f"lateness: {timers} Python timers every 1 s, {len(late)} calls in {seconds:.0f} s "
          f"({len(late) / seconds:.0f}/s); call start - scheduled_at: p50 {late[len(late) // 2]:.2f} ms, "
          f"p99 {late[len(late) * 99 // 100]:.2f} ms, max {late[-1]:.2f} ms; second half p99 "
          f"{second_half[len(second_half) * 99 // 100]:.2f} ms (data in {os.path.realpath(root)})")
    for name in os.listdir(data_dir):
        os.remove(os.path.join(data_dir, name))
    os.rmdir(data_dir)
    print(f"sync floor after: {sync_floor(root)}")


def status_and_list(count=10_000):
    data_dir = tempfile.mkdtemp(prefix="vesk-bench-")

    def never():
        pass

    for i in range(count):
        vesk.schedule(f"timer-{i:05d}", fn=never, every="1d")
    begin = time.perf_counter()
    vesk.start(data_dir)
    print(f"start with {count} queued timers (their TIMER_CREATED lines one group): "
          f"{(time.perf_counter() - begin) * 1e3:.1f} ms")

    samples = []
    for _ in range(20):
        begin = time.perf_counter()
        for i in range(0, count, 10):
            vesk.status(f"timer-{i:05d}")
        samples.append((time.perf_counter() - begin) / (count // 10) * 1e6)
    print(f"status(name): median {statistics.median(samples):.2f} us, min {min(samples):.2f}, "
          f"max {max(samples):.2f} (20 batches of {count // 10})")

    samples = []
    for _ in range(20):
        begin = time.perf_counter()
        listed = vesk.list()
        samples.append((time.perf_counter() - begin) * 1e3)
    assert len(listed) == count
    print(f"list() of {count}: median {statistics.median(samples):.2f} ms, min {min(samples):.2f}, "
          f"max {max(samples):.2f} (20 calls)")
    vesk.shutdown()


if __name__ == "__main__":
    run_cost()
    lateness()
    status_and_list()
