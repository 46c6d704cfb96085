"""Pausing, resuming and cancelling timers of the running engine from Python.

Each operation is one durable event (TIMER_PAUSED, TIMER_RESUMED,
TIMER_CANCELLED) and answers with the timer's status dict; paused and
cancelled timers stay so across a restart that schedules them again.
"""

import asyncio
import gc
import json
import socket
import threading
import time
import types
import weakref

import pytest

import vesk


def job():
    pass


def logged(data_dir):
    return [json.loads(line)["event"]["type"] for line in (data_dir / "vesk.aof").read_text().splitlines()]


@pytest.fixture
def running(tmp_path):
    vesk.schedule("t", fn=job, every="1h")
    vesk.start(str(tmp_path))
    yield tmp_path
    vesk.shutdown()


def test_pause_resume_cancel(running):
    paused = vesk.pause("t")
    assert (paused["state"], paused["next_run_at"], paused["fn_name"]) == ("paused", None, "job")
    assert vesk.pause("t") == paused  # already paused: nothing more is logged
    resumed = vesk.resume("t")
    assert resumed["state"] == "scheduled" and resumed["next_run_at"] is not None
    assert vesk.resume("t") == resumed  # not paused: nothing
    cancelled = vesk.cancel("t")
    assert (cancelled["state"], cancelled["next_run_at"], cancelled["fn_name"]) == ("cancelled", None, None)
    assert vesk.status("t") == cancelled
    assert [s["state"] for s in vesk.list()] == ["cancelled"]  # still listed
    assert logged(running) == ["TIMER_CREATED", "TIMER_PAUSED", "TIMER_RESUMED", "TIMER_CANCELLED"]


@pytest.mark.parametrize(("call", "error", "message"), [
    pytest.param(lambda: vesk.pause("nope"), ValueError, "timer not found: nope", id="unknown"),
    pytest.param(lambda: (vesk.cancel("t"), vesk.pause("t")), RuntimeError, "cannot pause a cancelled timer: t",
                 id="pause-cancelled"),
    pytest.param(lambda: (vesk.cancel("t"), vesk.resume("t")), RuntimeError, "cannot resume a cancelled timer: t",
                 id="resume-cancelled"),
    pytest.param(lambda: vesk.cancel(5), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'",
                 id="name-not-str"),
])
def test_refusals(running, call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_without_an_engine():
    for operation in (vesk.pause, vesk.resume, vesk.cancel):
        with pytest.raises(RuntimeError, match="^engine is not running$"):
            operation("t")


def test_awaitable_twins(running):
    async def steer():
        return [await vesk.apause("t"), await vesk.aresume("t"), await vesk.acancel("t")]

    assert [s["state"] for s in asyncio.run(steer())] == ["paused", "scheduled", "cancelled"]


def cancel_over_the_control_channel(data_dir, name):
    token = (data_dir / "vesk.token").read_text().strip()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(10)
        conn.connect(str(data_dir / "vesk.sock"))
        request = {"cmd": "auth", "token": token, "inner": {"cmd": "cancel", "name": name}}
        conn.sendall(json.dumps(request).encode() + b"\n")
        reply = json.loads(conn.makefile().readline())
    assert reply["data"]["state"] == "Cancelled"


@pytest.mark.parametrize("how", [
    pytest.param(lambda data_dir: vesk.cancel("t"), id="cancel"),
    pytest.param(lambda data_dir: asyncio.run(vesk.acancel("t")), id="acancel"),
    pytest.param(lambda data_dir: cancel_over_the_control_channel(data_dir, "t"), id="control-channel"),
])
def test_a_cancelled_timers_function_is_let_go_by_then(tmp_path, how):
    # Nothing else may call into the module between the cancel and the
    # check: the function must be gone without another module call.
    class Held:
        pass

    def with_closure():
        held = Held()
        return (lambda: held), weakref.ref(held)

    function, held = with_closure()
    vesk.schedule("t", fn=function, every="1h")  # never due during the test
    del function
    vesk.start(str(tmp_path))
    try:
        gc.collect()
        assert held() is not None  # the engine holds the function
        how(tmp_path)
        gc.collect()
        assert held() is None
    finally:
        vesk.shutdown()


def test_decisions_outlive_a_restart(tmp_path):
    for name in ("kept-paused", "kept-cancelled", "redefined"):
        vesk.schedule(name, fn=job, every="1h")
    vesk.start(str(tmp_path))
    try:
        vesk.pause("kept-paused")
        vesk.cancel("kept-cancelled")
        vesk.cancel("redefined")
    finally:
        vesk.shutdown()
    # The same program starts again: the same schedule calls must not undo
    # the operator; a changed definition is a new decision.
    vesk.schedule("kept-paused", fn=job, every="1h")
    vesk.schedule("kept-cancelled", fn=job, every="1h")
    vesk.schedule("redefined", fn=job, every="2h")
    vesk.start(str(tmp_path))
    try:
        states = {s["id"]: (s["state"], s["next_run_at"] is not None) for s in vesk.list()}
        assert states == {"kept-paused": ("paused", False), "kept-cancelled": ("cancelled", False),
                          "redefined": ("scheduled", True)}
        assert vesk.status("kept-paused")["fn_name"] == "job"
        assert vesk.status("kept-cancelled")["fn_name"] is None
        assert vesk.resume("kept-paused")["state"] == "scheduled"
    finally:
        vesk.shutdown()


def test_history(running):
    vesk.pause("t")
    vesk.resume("t")
    entries = vesk.history("t")
    assert [e["event"]["type"] for e in entries] == ["TIMER_CREATED", "TIMER_PAUSED", "TIMER_RESUMED"]
    assert list(entries[1]) == ["event", "ts", "v"]  # the generic form: keys sorted
    assert list(entries[1]["event"]) == ["at", "timer_id", "type"]
    assert [e["event"]["type"] for e in vesk.history("t", limit=2)] == ["TIMER_PAUSED", "TIMER_RESUMED"]
    assert vesk.history("t", 0) == []
    assert asyncio.run(vesk.ahistory("t", limit=1)) == entries[-1:]
    with pytest.raises(ValueError, match="^timer not found: nope$"):
        vesk.history("nope")
    with pytest.raises(ValueError, match="^limit must not be negative$"):
        vesk.history("t", -1)
    with pytest.raises(TypeError):
        vesk.history("t", "2")


# What status shows right after the entry that ends a run's attempt: state,
# last_status and last_run_at, from the timer's last two history entries.
SHOWN_AFTER = {
    "RUN_SUCCEEDED": lambda entries: ("scheduled", "OK", entries[-1]["event"]["finished_at"]),
    "RUN_DEAD": lambda entries: ("dead", "DEAD", entries[-1]["event"]["at"]),
    # The failure just before it is the last outcome.
    "RUN_RETRYING": lambda entries: ("retrying", "FAILED: KeyError: 'x'", entries[-2]["event"]["finished_at"]),
}


def test_history_never_shows_an_outcome_that_status_does_not(tmp_path, monkeypatch):
    # Read right after each other, history and status agree on how a run
    # ended: history shows nothing that the timer's status does not reflect
    # yet. A small compaction threshold makes history cross log generations.
    monkeypatch.setenv("VESK_COMPACT_BYTES", "30000")
    called = {}

    def succeed(run):
        called.setdefault(run["timer_id"], []).append(run["run_id"])

    def fail(run):
        succeed(run)
        raise KeyError("x")

    vesk.schedule("ok", fn=succeed, every="1h")
    vesk.schedule("dead", fn=fail, every="1h", max_attempts=1)
    vesk.start(str(tmp_path))
    try:
        for round_number in range(150):
            # A new timer each round: the retry of its failure waits half a
            # minute, and nothing else happens to it meanwhile.
            retrying = f"retrying-{round_number}"
            vesk.schedule(retrying, fn=fail, every="1h", max_attempts=2)
            earlier = {name: len(called.get(name, [])) for name in ("ok", "dead", retrying)}
            for name in earlier:
                vesk.trigger(name)
            deadline = time.monotonic() + 15
            while earlier:
                assert time.monotonic() < deadline, f"runs that never ended: {sorted(earlier)}"
                for name in list(earlier):
                    entries = vesk.history(name, limit=2)
                    status = vesk.status(name)
                    runs = called.get(name, [])
                    last = entries[-1]["event"]
                    # Only this round's run: the outcome of the one before may
                    # already be followed by the start of this one.
                    if len(runs) <= earlier[name] or last.get("run_id") != runs[earlier[name]]:
                        continue
                    if last["type"] not in SHOWN_AFTER:
                        continue
                    state, last_status, at = SHOWN_AFTER[last["type"]](entries)
                    assert (status["state"], status["last_status"], status["last_run_at"]) == (
                        state, last_status, at.removesuffix("Z") + "+00:00"), (name, entries)
                    del earlier[name]
        assert (tmp_path / "vesk.aof.old").exists()  # history did cross generations
    finally:
        vesk.shutdown()


def test_trigger_runs_once_now(tmp_path):
    ran = []
    vesk.schedule("t", fn=lambda run: ran.append(run["run_id"]), every="1h")
    vesk.start(str(tmp_path))
    try:
        before = vesk.status("t")["next_run_at"]
        assert vesk.trigger("t")["next_run_at"] == before
        deadline = time.monotonic() + 15
        while not (ran and vesk.status("t")["last_status"] == "OK"):
            assert time.monotonic() < deadline, "the triggered run never finished"
            time.sleep(0.02)
        assert vesk.status("t")["next_run_at"] == before  # the schedule is unchanged
        assert asyncio.run(vesk.atrigger("t"))["id"] == "t"
        vesk.pause("t")
        with pytest.raises(RuntimeError, match="^cannot trigger a paused timer: t$"):
            vesk.trigger("t")
    finally:
        vesk.shutdown()


@pytest.fixture
def blocked_run(tmp_path):
    """An engine whose timer "t" has a triggered run blocked in its function
    until `release` is set; `calls` holds the run ids called so far."""
    blocked = types.SimpleNamespace(calls=[], entered=threading.Semaphore(0), release=threading.Event(),
                                    data_dir=tmp_path)

    def slow(run):
        blocked.calls.append(run["run_id"])
        blocked.entered.release()
        blocked.release.wait(30)

    vesk.schedule("t", fn=slow, every="1h")
    vesk.start(str(tmp_path))
    try:
        vesk.trigger("t")
        assert blocked.entered.acquire(timeout=15)
        yield blocked
    finally:
        blocked.release.set()
        vesk.shutdown()


def test_pause_while_a_run_executes(blocked_run):
    assert vesk.pause("t")["state"] == "paused"
    blocked_run.release.set()
    deadline = time.monotonic() + 15
    while vesk.status("t")["last_status"] != "OK":  # the outcome is recorded
        assert time.monotonic() < deadline
        time.sleep(0.02)
    status = vesk.status("t")
    assert (status["state"], status["next_run_at"]) == ("paused", None)  # and nothing is queued
    assert logged(blocked_run.data_dir)[-2:] == ["TIMER_PAUSED", "RUN_SUCCEEDED"]


def test_trigger_while_a_run_executes_starts_a_second_run_after_it(blocked_run):
    vesk.trigger("t")  # accepted: its call waits for the first to return
    time.sleep(0.2)
    assert len(blocked_run.calls) == 1
    blocked_run.release.set()
    assert blocked_run.entered.acquire(timeout=15)
    assert len(set(blocked_run.calls)) == 2


def test_a_log_with_the_three_events_replays(tmp_path):
    # As an earlier process wrote them: the last decision per timer holds.
    def created(name):
        return {"type": "TIMER_CREATED", "spec": {
            "id": name, "schedule": {"kind": "every", "seconds": 3600}, "timezone": "UTC",
            "created_at": "2026-01-01T00:00:00Z",
            "retry": {"max_attempts": 3, "backoff": {"kind": "exponential", "base_seconds": 30, "max_seconds": 3600}}}}

    def decision(kind, name):
        return {"type": kind, "timer_id": name, "at": "2026-01-01T01:00:00Z"}

    events = [created("p"), created("r"), created("c"),
              decision("TIMER_PAUSED", "p"), decision("TIMER_PAUSED", "r"), decision("TIMER_RESUMED", "r"),
              decision("TIMER_PAUSED", "c"), decision("TIMER_CANCELLED", "c")]
    (tmp_path / "vesk.aof").write_text(
        "".join(json.dumps({"v": 1, "ts": "2026-01-01T01:00:00Z", "event": e}) + "\n" for e in events))
    vesk.start(str(tmp_path))
    try:
        assert {s["id"]: s["state"] for s in vesk.list()} == {"p": "paused", "r": "orphaned", "c": "cancelled"}
        for name in ("p", "r", "c"):
            vesk.schedule(name, fn=job, every="1h")
        assert {s["id"]: s["state"] for s in vesk.list()} == {"p": "paused", "r": "scheduled", "c": "cancelled"}
        assert [e["event"]["type"] for e in vesk.history("c")] == ["TIMER_CREATED", "TIMER_PAUSED", "TIMER_CANCELLED"]
    finally:
        vesk.shutdown()
