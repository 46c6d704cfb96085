"""SIGKILL a process running catch-up timers, again and again, and check
that no run is left behind.

Each round starts a child with TIMERS timers (every 1 s, catch_up=True,
three attempts, functions that sleep up to 300 ms and fail one time in
five) and a thread that triggers a random timer every 100 ms, so that runs
of one timer overlap (a triggered run waiting for the running one, a retry
pending while the next fire runs). Automatic compaction runs every 100 kB.
The child is killed 0.3 to 1.5 s after its engine started. After every
kill the driver keeps a copy of the log generations, so that every line
ever written can be read at the end. A last child runs, without compacting, until no run
is open, and is killed too.

Checked at the end, over every line ever written:
  - every run that was open at a kill (due, started, failed without a
    decision, or with a retry pending) reached RUN_SUCCEEDED or RUN_DEAD;
  - every run cut short after its RUN_STARTED was recorded as interrupted,
    and run again or declared dead; every run due but never started at a
    kill started later with the same attempt;
  - every call a child made has its RUN_STARTED, and no attempt of a run
    started twice.

    .venv/bin/python bench/kill9_catch_up.py --rounds 300
"""

import argparse
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

TIMERS = 10
# Small enough to compact every few rounds, large enough that no round
# rotates the log twice (the driver keeps the two generations it finds).
COMPACT_BYTES = 100_000
INTERRUPTED = "interrupted: the engine stopped before the attempt finished"

CHILD = textwrap.dedent("""
    import os, random, sys, threading, time
    import vesk

    data_dir, calm = sys.argv[1], sys.argv[2] == "calm"
    calls = os.open(os.path.join(data_dir, "..", "calls"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)

    def make(name):
        def fn(run):
            os.write(calls, (run["run_id"] + "\\n").encode())
            if calm:
                return
            time.sleep(random.random() * 0.3)
            if random.random() < 0.2:
                raise RuntimeError("boom")
        return fn

    names = [f"t{i}" for i in range(%d)]
    for name in names:
        vesk.schedule(name, fn=make(name), every="1s", catch_up=True, max_attempts=3)
    vesk.start(data_dir)
    open(os.path.join(data_dir, "..", "started"), "w").close()

    def trigger():
        while True:
            time.sleep(0.1)
            try:
                vesk.trigger(random.choice(names))
            except Exception:
                pass

    if not calm:
        threading.Thread(target=trigger, daemon=True).start()
    time.sleep(3600)
""" % TIMERS)


def run_child(root, data_dir, calm):
    marker = root / "started"
    marker.unlink(missing_ok=True)
    # The calm child runs long: it does not compact, so that its one log
    # keeps every line it writes.
    env = dict(os.environ, VESK_COMPACT_BYTES="0" if calm else str(COMPACT_BYTES))
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(data_dir), "calm" if calm else "wild"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not marker.exists():
        if child.poll() is not None:
            raise SystemExit("child failed: " + child.stderr.read().decode())
        if time.monotonic() > deadline:
            child.kill()
            raise SystemExit("child did not start")
        time.sleep(0.01)
    return child


def keep_generations(data_dir, archive, round_number):
    for name in ("vesk.aof.old", "vesk.aof"):
        path = data_dir / name
        if path.exists():
            shutil.copyfile(path, archive / f"{round_number:05d}-{name}")


def events_of(paths):
    """Every distinct log line of the given files, in file order."""
    seen = set()
    found = []
    for path in paths:
        for line in path.read_text().splitlines():
            if not line or line in seen:
                continue
            seen.add(line)
            try:
                found.append(json.loads(line)["event"])
            except ValueError:
                pass  # a torn tail
    return found


def open_runs(events):
    """Run id -> the last event of each run without an outcome."""
    last = {}
    for event in events:
        if "run_id" in event:
            last[event["run_id"]] = event
    return {run: event for run, event in last.items() if event["type"] not in ("RUN_SUCCEEDED", "RUN_DEAD")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    random.seed(args.seed)

    root = pathlib.Path(tempfile.mkdtemp(prefix="vesk-kill9-"))
    data_dir = root / "data"
    data_dir.mkdir()
    archive = root / "archive"
    archive.mkdir()
    open_at_kill = []  # per round: run id -> last event before the kill
    started_at = time.monotonic()
    for round_number in range(args.rounds):
        child = run_child(root, data_dir, calm=False)
        time.sleep(random.uniform(0.3, 1.5))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stderr.close()
        keep_generations(data_dir, archive, round_number)
        generations = sorted(archive.glob(f"{round_number:05d}-*"), key=lambda p: p.name.endswith(".old") is False)
        open_at_kill.append(open_runs(events_of(generations)))
    # The last child runs until no run of any log line is open any more
    # (retries wait 30 and 60 s), then is killed too.
    calm = run_child(root, data_dir, calm=True)
    kept = sorted(archive.iterdir(), key=lambda p: (p.name[:5], not p.name.endswith(".old")))
    deadline = time.monotonic() + 600
    while open_runs(events_of([*kept, data_dir / "vesk.aof"])) and time.monotonic() < deadline:
        time.sleep(1)
    calm.send_signal(signal.SIGKILL)
    calm.wait()
    calm.stderr.close()
    keep_generations(data_dir, archive, args.rounds)
    every = sorted(archive.iterdir(), key=lambda p: (p.name[:5], not p.name.endswith(".old")))
    events = events_of(every)
    by_run = {}
    for event in events:
        if "run_id" in event:
            by_run.setdefault(event["run_id"], []).append(event)
    calls = (root / "calls").read_text().split()
    started = {e["run_id"] for e in events if e["type"] == "RUN_STARTED"}

    # A run open at several kills is counted at the first.
    interrupted = {}
    overlapping = set()  # runs open at a kill beside another open run of their timer
    for kill in open_at_kill:
        for run, event in kill.items():
            interrupted.setdefault(run, event)
        per_timer = {}
        for run, event in kill.items():
            per_timer.setdefault(event["timer_id"], []).append(run)
        overlapping.update(run for runs in per_timer.values() if len(runs) > 1 for run in runs)
    lost, cut_short, never_called, double_starts = [], 0, 0, []
    for run, last in interrupted.items():
        history = by_run[run]
        if history[-1]["type"] not in ("RUN_SUCCEEDED", "RUN_DEAD"):
            lost.append(run)
        after = history[history.index(last) + 1:]
        if last["type"] == "RUN_STARTED":
            cut_short += 1
            if not after or after[0].get("error") != INTERRUPTED:
                lost.append(run)
        elif last["type"] == "RUN_DUE":
            never_called += 1
            # Due for attempt 1, or for the attempt its pending retry makes.
            before = history[:history.index(last)]
            retries = [e["attempt"] for e in before if e["type"] == "RUN_RETRYING"]
            starts = [e["attempt"] for e in after if e["type"] == "RUN_STARTED"]
            if starts[:1] != [retries[-1] if retries else 1]:
                lost.append(run)
    for run, history in by_run.items():
        attempts = [e["attempt"] for e in history if e["type"] == "RUN_STARTED"]
        if len(attempts) != len(set(attempts)):
            double_starts.append(run)

    figures = {
        "rounds": args.rounds,
        "seconds": round(time.monotonic() - started_at),
        "lines": len(events),
        "runs": len(by_run),
        "calls": len(calls),
        "interrupted_runs": len(interrupted),
        "interrupted_beside_another_run": len(overlapping),
        "cut_short_after_start": cut_short,
        "due_never_called": never_called,
        "lost": len(set(lost)),
        "calls_without_start": len(set(calls) - started),
        "attempts_started_twice": len(double_starts),
        "compactions": len({p.read_text().split("\n", 1)[0] for p in archive.iterdir() if p.name.endswith(".old")}),
    }
    print(json.dumps(figures, indent=2))
    if lost or set(calls) - started or double_starts:
        print("kept for inspection:", root, file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(root)


if __name__ == "__main__":
    main()
