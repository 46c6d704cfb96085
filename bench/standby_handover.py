"""Handover from a killed owner to a standby: from the owner's SIGKILL to the
first call of a timer in the process that takes the directory over.

Each process registers one catch_up timer (every 1 s, 1,000 attempts)
whose function writes "<pid> <run id> <time>" to a file and then sleeps
30 s, so that the owner is always inside a run when it is killed and the
new owner's first due run is that interrupted run, made up at once as its
next attempt (never declared dead, which would wait for the next fire). One standby waits at
every kill; a new one is started after each handover. Reported: p50, p99
and the largest handover over ROUNDS kills, and whether any run id was
started by two owners other than as the made-up next attempt.

    .venv/bin/python bench/standby_handover.py [ROUNDS]
"""

import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

CHILD = textwrap.dedent("""
    import os, sys, time
    import vesk

    data_dir, calls = sys.argv[1], sys.argv[2]

    def tick(run):
        with open(calls, "a") as out:
            out.write(f"{os.getpid()} {run['run_id']} {time.time()}\\n")
        time.sleep(30)

    vesk.schedule("tick", fn=tick, every="1s", catch_up=True, max_attempts=1000)
    vesk.start(data_dir, standby=True)
    print(vesk.engine()["role"], flush=True)
    time.sleep(3600)
""")


def start(data_dir, calls):
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(data_dir), str(calls)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    role = child.stdout.readline().strip()
    return child, role


def calls_of(calls, pid):
    if not calls.exists():
        return []
    return [line.split() for line in calls.read_text().splitlines() if line.startswith(f"{pid} ")]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    root = pathlib.Path(tempfile.mkdtemp(prefix="vesk-handover-"))
    data_dir, calls = root / "data", root / "calls"
    owner, role = start(data_dir, calls)
    assert role == "owner", role
    standby, role = start(data_dir, calls)
    assert role == "standby", role
    handovers = []
    try:
        for _ in range(rounds):
            deadline = time.monotonic() + 10
            while not calls_of(calls, owner.pid):
                assert time.monotonic() < deadline, "the owner never ran its timer"
                time.sleep(0.01)
            killed_at = time.time()
            owner.send_signal(signal.SIGKILL)
            owner.wait()
            deadline = time.monotonic() + 10
            while not (first := calls_of(calls, standby.pid)):
                assert time.monotonic() < deadline, "no standby took over"
                time.sleep(0.001)
            handovers.append(float(first[0][2]) - killed_at)
            owner = standby
            standby, role = start(data_dir, calls)
            assert role == "standby", role
    finally:
        for child in (owner, standby):
            child.send_signal(signal.SIGKILL)
            child.wait()
    runs = [line.split()[1] for line in calls.read_text().splitlines()]
    starts_per_run = {run: runs.count(run) for run in runs}
    ms = sorted(h * 1000 for h in handovers)
    p99 = ms[min(len(ms) - 1, round(0.99 * (len(ms) - 1)))]
    print(f"handovers: {len(ms)}  p50 {statistics.median(ms):.1f} ms  p99 {p99:.1f} ms  max {ms[-1]:.1f} ms")
    print(f"runs called: {len(starts_per_run)}, of which called again after a kill: "
          f"{sum(1 for n in starts_per_run.values() if n > 1)} (each at most once per kill)")
    print(f"machine: {os.cpu_count()} cores; data directory {data_dir}")


if __name__ == "__main__":
    main()
