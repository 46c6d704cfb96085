"""Standby engines: a process that finds its data directory held by another
waits for it and takes it over when the owner exits or dies."""

import asyncio
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import vesk

DEADLINE_S = 15.0

# Runs one engine with standby=True; each call of its timer appends
# "<pid> <run id>" to `calls`; `roles` gets its role once a second.
CHILD = textwrap.dedent("""
    import os, pathlib, signal, sys, time
    import vesk

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # exits as a server does: shutting down

    data_dir, calls = sys.argv[1], pathlib.Path(sys.argv[2])

    def tick(run):
        with calls.open("a") as out:
            out.write(f"{os.getpid()} {run['run_id']}\\n")

    vesk.schedule("tick", fn=tick, every="1s", catch_up=True)
    vesk.start(data_dir, standby=True)
    (pathlib.Path(sys.argv[2] + f".{os.getpid()}")).write_text(vesk.engine()["role"])
    while os.path.exists(sys.argv[2] + ".run"):
        time.sleep(0.05)
""")


class Child:
    def __init__(self, data_dir, calls):
        self.calls = calls
        self.process = subprocess.Popen([sys.executable, "-c", CHILD, str(data_dir), str(calls)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.role_file = pathlib.Path(f"{calls}.{self.process.pid}")
        wait_for(lambda: self.role_file.exists() or self.process.poll() is not None, "the child to start")
        assert self.process.poll() is None, self.process.stderr.read().decode()

    @property
    def role(self):
        return self.role_file.read_text()

    def called(self):
        return [line.split()[1] for line in read_lines(self.calls) if line.split()[0] == str(self.process.pid)]

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=DEADLINE_S)


def read_lines(path):
    return path.read_text().splitlines() if path.exists() else []


def wait_for(predicate, what):
    deadline = time.monotonic() + DEADLINE_S
    while not (result := predicate()):
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)
    return result


@pytest.fixture
def children(tmp_path):
    calls = tmp_path / "calls"
    (tmp_path / "calls.run").write_text("")  # removed: every child shuts down and exits
    started = []

    def start():
        child = Child(tmp_path / "data", calls)
        started.append(child)
        return child

    yield start
    (tmp_path / "calls.run").unlink()
    for child in started:
        try:
            child.process.wait(timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            child.kill()
        child.process.stderr.close()


def test_a_standby_takes_over_when_the_owner_is_killed(children):
    owner = children()
    standbys = [children(), children()]
    assert owner.role == "owner"
    assert [s.role for s in standbys] == ["standby", "standby"]
    wait_for(lambda: len(owner.called()) >= 2, "the owner's runs")
    owner.kill()
    # Exactly one of the standbys runs the timer from now on.
    wait_for(lambda: any(len(s.called()) >= 2 for s in standbys), "a standby to take over")
    time.sleep(1.5)
    callers = [s for s in standbys if s.called()]
    assert len(callers) == 1
    # No run id is started by two owners.
    every_call = [line.split()[1] for line in read_lines(owner.calls)]
    repeated = {run for run in every_call if every_call.count(run) > 1}
    # A run the kill cut short is run again (catch_up), as its next attempt
    # of the same run id; nothing else repeats.
    assert repeated <= set(owner.called())


def test_a_rolling_deploy_hands_over_when_the_old_process_exits(tmp_path, children):
    old = children()
    new = children()
    assert (old.role, new.role) == ("owner", "standby")
    wait_for(lambda: len(old.called()) >= 2, "the old process's runs")
    # The old process stops as a deploy stops it: it shuts down and exits.
    old.process.send_signal(signal.SIGTERM)
    old.process.wait(timeout=DEADLINE_S)
    handed_over = time.monotonic()
    wait_for(lambda: new.called(), "the new process's first run")
    # The timer, due every second, waits about a second, not a restart.
    assert time.monotonic() - handed_over < 5.0
    assert not set(old.called()) & set(new.called())


def test_standby_in_this_process(tmp_path):
    data_dir = tmp_path / "data"
    calls = tmp_path / "calls"
    (tmp_path / "calls.run").write_text("")
    owner = Child(data_dir, calls)
    try:
        # Without standby the lock error stays.
        with pytest.raises(RuntimeError, match="data directory is already locked"):
            vesk.start(str(data_dir))
        assert vesk.engine()["role"] is None
        vesk.schedule("local", fn=lambda: None, every="1h")
        vesk.start(str(data_dir), standby=True)
        assert vesk.engine() == {"running": False, "data_dir": str(data_dir), "stopped": None, "role": "standby"}
        with pytest.raises(RuntimeError, match="engine already started"):
            vesk.start(str(data_dir), standby=True)
        # shutdown() of a standby stops waiting: the owner's exit later
        # hands nothing to this process.
        vesk.shutdown()
        assert vesk.engine()["role"] is None

        async def standby_from_a_loop():
            await vesk.astart(str(data_dir), standby=True)
            return vesk.engine()["role"]

        assert asyncio.run(standby_from_a_loop()) == "standby"
        vesk.shutdown()
    finally:
        (tmp_path / "calls.run").unlink()
        owner.process.wait(timeout=DEADLINE_S)
        owner.process.stderr.close()
    time.sleep(0.5)
    assert vesk.engine()["role"] is None
    # The registration queued while a standby stays queued for a start.
    vesk.start(str(tmp_path / "own"))
    try:
        assert vesk.status("local")["state"] == "scheduled"
    finally:
        vesk.shutdown()


FORKING_OWNER = textwrap.dedent("""
    import os, sys, time
    import vesk

    vesk.schedule("tick", fn=lambda: None, every="1s")
    vesk.start(sys.argv[1])
    if os.fork() == 0:  # a worker of this process that outlives it
        time.sleep(3600)
        os._exit(0)
    print("forked", flush=True)
    time.sleep(3600)
""")


def test_a_forked_child_does_not_keep_the_lock_after_the_owner_dies(tmp_path):
    data_dir = tmp_path / "data"
    owner = subprocess.Popen([sys.executable, "-c", FORKING_OWNER, str(data_dir)], stdout=subprocess.PIPE, text=True)
    try:
        assert owner.stdout.readline().strip() == "forked"
        vesk.start(str(data_dir), standby=True)
        assert vesk.engine()["role"] == "standby"
        owner.send_signal(signal.SIGKILL)
        owner.wait(timeout=DEADLINE_S)
        # Its child lives on, holding a copy of every descriptor it had.
        wait_for(lambda: vesk.engine()["role"] == "owner", "this process to take over")
        assert vesk.engine()["running"]
    finally:
        vesk.shutdown()
        owner.kill()
        owner.wait()
        owner.stdout.close()
        subprocess.run(["pkill", "-KILL", "-f", str(data_dir)], check=False)
