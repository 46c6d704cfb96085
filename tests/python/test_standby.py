"""Standby engines: a process that finds its data directory held by another
waits for it and takes it over when the owner exits or dies."""

import asyncio
import json
import logging
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from polling import wait_for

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
    worker = os.fork()
    if worker == 0:  # a worker of this process that outlives it
        time.sleep(3600)
        os._exit(0)
    print(worker, flush=True)
    time.sleep(3600)
""")


def test_a_forked_child_does_not_keep_the_lock_after_the_owner_dies(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="vesk.engine")
    data_dir = tmp_path / "data"
    owner = subprocess.Popen([sys.executable, "-c", FORKING_OWNER, str(data_dir)], stdout=subprocess.PIPE, text=True)
    worker = None
    try:
        worker = int(owner.stdout.readline())
        vesk.start(str(data_dir), standby=True)
        assert vesk.engine()["role"] == "standby"
        owner.send_signal(signal.SIGKILL)
        owner.wait(timeout=DEADLINE_S)
        # Its child lives on, holding a copy of every descriptor it had.
        wait_for(lambda: vesk.engine()["role"] == "owner", "this process to take over")
        assert vesk.engine()["running"]
        assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "vesk.engine"] == [
            ("INFO", f"this process took the data directory over and runs its timers: {data_dir}")]
    finally:
        vesk.shutdown()
        owner.kill()
        owner.wait()
        owner.stdout.close()
        if worker is not None:
            os.kill(worker, signal.SIGKILL)


# Owns the directory with the hourly timer "hourly" (each call appends
# "<pid> <run id>" to `calls`); while `<calls>.ask` exists it writes its own
# answers to `<calls>.answer` for the test to compare with a standby's.
OWNER = textwrap.dedent("""
    import json, os, pathlib, sys, time
    import vesk

    data_dir, calls = sys.argv[1], pathlib.Path(sys.argv[2])
    ask, answer = pathlib.Path(f"{calls}.ask"), pathlib.Path(f"{calls}.answer")

    def hourly(run):
        with calls.open("a") as out:
            out.write(f"{os.getpid()} {run['run_id']}\\n")

    vesk.schedule("hourly", fn=hourly, every="1h")
    vesk.start(data_dir)
    pathlib.Path(f"{calls}.ready").write_text("")
    while os.path.exists(f"{calls}.run"):
        if ask.exists():
            views = [vesk.status("hourly"), vesk.list(), vesk.history("hourly")]
            pathlib.Path(f"{answer}.tmp").write_text(json.dumps(views))
            os.rename(f"{answer}.tmp", answer)
            ask.unlink()
        time.sleep(0.02)
    vesk.shutdown()
""")

# Holds the directory's lock like an owner, but serves nothing.
LOCK_HOLDER = textwrap.dedent("""
    import fcntl, os, pathlib, sys, time
    lock = open(os.path.join(sys.argv[1], "vesk.lock"), "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    pathlib.Path(f"{sys.argv[2]}.ready").write_text("")
    while os.path.exists(f"{sys.argv[2]}.run"):
        time.sleep(0.02)
""")

OPERATIONS = ("pause", "resume", "cancel", "trigger")


class Script:
    """A child process running `source`; started once it has written
    `<calls>.ready`, asked to end by the removal of `<calls>.run`."""

    def __init__(self, source, data_dir, calls):
        self.calls = calls
        self.ready = pathlib.Path(f"{calls}.ready")
        self.ready.unlink(missing_ok=True)
        pathlib.Path(f"{calls}.run").write_text("")
        self.process = subprocess.Popen([sys.executable, "-c", source, str(data_dir), str(calls)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: self.ready.exists() or self.process.poll() is not None, "the child to start")
        assert self.process.poll() is None, self.process.stderr.read().decode()

    def own_view(self):
        """[status("hourly"), list(), history("hourly")] as the owner answers them."""
        answer = pathlib.Path(f"{self.calls}.answer")
        answer.unlink(missing_ok=True)
        pathlib.Path(f"{self.calls}.ask").write_text("")
        wait_for(answer.exists, "the owner's answer")
        return json.loads(answer.read_text())

    def end(self, kill=False):
        if kill:
            self.process.send_signal(signal.SIGKILL)
        pathlib.Path(f"{self.calls}.run").unlink(missing_ok=True)
        self.process.wait(timeout=DEADLINE_S)
        self.process.stderr.close()


def views():
    return [vesk.status("hourly"), vesk.list(), vesk.history("hourly")]


def assert_same_as_the_owner(owner):
    mine = views()
    theirs = owner.own_view()
    assert mine == theirs
    # The same keys in the same order, in every dict.
    assert [list(d) for d in [mine[0], *mine[1], *mine[2]]] == [list(d) for d in [theirs[0], *theirs[1], *theirs[2]]]


def test_a_standby_asks_the_owner(tmp_path):
    data_dir, calls = tmp_path / "data", tmp_path / "calls"
    owner = Script(OWNER, data_dir, calls)
    try:
        vesk.start(str(data_dir), standby=True)
        assert vesk.engine()["role"] == "standby"
        status = vesk.status("hourly")
        assert (status["id"], status["state"], status["fn_name"]) == ("hourly", "scheduled", "hourly")
        assert status["next_run_at"].endswith("+00:00")
        assert_same_as_the_owner(owner)
        assert [e["event"]["type"] for e in vesk.history("hourly")] == ["TIMER_CREATED"]

        paused = vesk.pause("hourly")
        assert paused["state"] == "paused"
        assert vesk.status("hourly") == paused
        assert asyncio.run(vesk.astatus("hourly")) == paused
        assert asyncio.run(vesk.alist()) == [paused]
        with pytest.raises(RuntimeError, match="^cannot trigger a paused timer: hourly$"):
            vesk.trigger("hourly")
        assert vesk.history("hourly", limit=1)[0]["event"]["type"] == "TIMER_PAUSED"
        assert vesk.history("hourly", 0) == []
        assert_same_as_the_owner(owner)
        assert vesk.resume("hourly")["state"] == "scheduled"

        # The function runs in the owner.
        assert asyncio.run(vesk.atrigger("hourly"))["id"] == "hourly"
        wait_for(lambda: vesk.status("hourly")["last_status"] == "OK", "the triggered run")
        assert [line.split()[0] for line in read_lines(calls)] == [str(owner.process.pid)]
        run_id = read_lines(calls)[0].split()[1]
        assert run_id in json.dumps(vesk.history("hourly"))
        assert vesk.status("hourly")["last_run_at"].endswith("+00:00")
        assert_same_as_the_owner(owner)

        # Unknown timers and refusals as in the owner.
        assert vesk.status("nope") is None
        for operation in (*OPERATIONS, "history"):
            with pytest.raises(ValueError, match="^timer not found: nope$"):
                getattr(vesk, operation)("nope")
        assert vesk.cancel("hourly")["state"] == "cancelled"
        with pytest.raises(RuntimeError, match="cancelled"):
            vesk.resume("hourly")
        assert_same_as_the_owner(owner)
    finally:
        vesk.shutdown()  # this process must not take the directory over
        owner.end()
    assert vesk.engine()["role"] is None


def test_a_standby_without_an_answering_owner(tmp_path):
    data_dir, calls = tmp_path / "data", tmp_path / "calls"
    # An owner that died leaves its token, socket and port files behind;
    # something that serves nothing holds the lock before any standby could.
    Script(OWNER, data_dir, calls).end(kill=True)
    assert {"vesk.sock", "vesk.port", "vesk.token"} <= {p.name for p in data_dir.iterdir()}
    holder = Script(LOCK_HOLDER, data_dir, calls)
    try:
        vesk.schedule("local", fn=lambda: None, every="1h")
        vesk.start(str(data_dir), standby=True)
        assert vesk.engine()["role"] == "standby"
        calls_of = [("status", ("hourly",)), ("list", ()), ("history", ("hourly",)),
                    *((operation, ("hourly",)) for operation in OPERATIONS)]
        for function, arguments in calls_of:
            with pytest.raises(RuntimeError, match="^no engine owns the data directory right now$"):
                getattr(vesk, function)(*arguments)
        with pytest.raises(RuntimeError, match="^no engine owns the data directory right now$"):
            asyncio.run(vesk.astatus("hourly"))
        # Once this process has taken the directory over, its own engine answers.
        holder.end()
        wait_for(lambda: vesk.engine()["role"] == "owner", "the takeover")
        assert vesk.status("hourly")["id"] == "hourly"  # the dead owner's timer, from the log
        assert vesk.pause("local")["state"] == "paused"
    finally:
        vesk.shutdown()
        if holder.process.returncode is None:
            holder.end()
