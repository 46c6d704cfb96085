"""What a restart does with work that was due, running or retrying.

By default nothing is made up. A timer scheduled with catch_up makes up an
interrupted run, a pending retry and missed regular fires once its function
is registered again. Processes are killed with SIGKILL at chosen points, or
a log is written as an earlier process would have left it.
"""

import datetime as dt
import json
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
UTC = dt.timezone.utc
RUN = "run_01HZY3K1M8V2Q5T7W9X0B4C6D8"
INTERRUPTED = "interrupted: the engine stopped before the attempt finished"


def events(data_dir, timer=None):
    path = pathlib.Path(data_dir) / "vesk.aof"
    if not path.exists():
        return []
    lines = [line for line in path.read_text().splitlines() if line]
    found = []
    for number, line in enumerate(lines, 1):
        try:
            found.append(json.loads(line)["event"])
        except ValueError:
            assert number == len(lines), f"line {number} of {len(lines)} does not parse"  # only a torn tail may
    return [e for e in found if timer is None or e.get("timer_id", e.get("spec", {}).get("id")) == timer]


def types(found):
    return [e["type"] for e in found]


def stamp(moment):
    return moment.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def now():
    return dt.datetime.now(UTC)


def instant(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


# ---------------------------------------------------------------------------
# A child process that runs an engine until it is killed.

CHILD = textwrap.dedent("""
    import json, pathlib, sys, time
    import vesk

    data_dir, config = sys.argv[1], json.loads(sys.argv[2])
    marks = pathlib.Path(data_dir) / "marks"
    marks.mkdir(exist_ok=True)

    def make(name, behaviour):
        def fn(run):
            count = len(list(marks.glob(name + "-*")))
            # Written whole before it appears: the test reads it at once.
            (marks / f".{name}-{count}").write_text(run["run_id"])
            (marks / f".{name}-{count}").rename(marks / f"{name}-{count}")
            if behaviour == "block":
                time.sleep(3600)
            if behaviour == "fail":
                raise RuntimeError("boom")
        return fn

    for name, (behaviour, kwargs) in config.items():
        vesk.schedule(name, fn=make(name, behaviour), **kwargs)
    vesk.start(data_dir)
    status = {name: vesk.status(name) for name in config}
    # Written whole before it appears, like the marks.
    (pathlib.Path(data_dir) / ".status.json").write_text(json.dumps(status))
    (pathlib.Path(data_dir) / ".status.json").rename(pathlib.Path(data_dir) / "status.json")
    time.sleep(3600)
""")


class Child:
    def __init__(self, data_dir, config):
        self.data_dir = pathlib.Path(data_dir)
        (self.data_dir / "status.json").unlink(missing_ok=True)
        self.process = subprocess.Popen([sys.executable, "-c", CHILD, str(data_dir), json.dumps(config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: (self.data_dir / "status.json").exists() or self.process.poll() is not None,
                     "the child's engine to start")
            assert self.process.poll() is None, self.process.stderr.read().decode()
            self.status = json.loads((self.data_dir / "status.json").read_text())
        except BaseException:
            self.kill()
            raise

    def runs(self, name):
        """The run ids the child's function of `name` was called with."""
        marks = sorted((self.data_dir / "marks").glob(name + "-*"), key=lambda p: int(p.name.rsplit("-", 1)[1]))
        return [p.read_text() for p in marks]

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=DEADLINE_S)
        self.process.stderr.close()


@pytest.fixture
def children():
    started = []

    def start(data_dir, config):
        child = Child(data_dir, config)
        started.append(child)
        return child

    yield start
    for child in started:
        if child.process.poll() is None:
            child.kill()


def ticked(child, times=2):
    """Waits until the child's one-second sentinel timer has run `times`
    times: whatever was due at once has had its chance to start."""
    wait_for(lambda: len(child.runs("tick")) >= times, "the sentinel timer")


TICK = {"tick": ["ok", {"every": "1s"}]}


@pytest.mark.parametrize("catch_up", [True, False], ids=["catch-up", "default"])
def test_one_shot_killed_during_its_run(tmp_path, children, catch_up):
    at = stamp(now() + dt.timedelta(seconds=1))
    first = children(tmp_path, {"job": ["block", {"at": at, "catch_up": catch_up}]})
    wait_for(lambda: first.runs("job"), "the run to start")
    first.kill()
    assert types(events(tmp_path, "job"))[-1] == "RUN_STARTED"
    run_id = first.runs("job")[0]

    second = children(tmp_path, {"job": ["ok", {"at": at, "catch_up": catch_up}], **TICK})
    if not catch_up:
        ticked(second)
        assert second.runs("job") == [run_id]  # the interrupted one-shot is lost
        assert types(events(tmp_path, "job"))[-1] == "RUN_STARTED"
        return
    wait_for(lambda: "RUN_SUCCEEDED" in types(events(tmp_path, "job")), "the run to be made up")
    after_kill = events(tmp_path, "job")[3:]
    assert types(after_kill) == ["RUN_FAILED", "RUN_RETRYING", "RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"]
    assert all(e["run_id"] == run_id for e in after_kill)
    assert (after_kill[0]["attempt"], after_kill[0]["error"]) == (1, INTERRUPTED)
    assert after_kill[1]["attempt"] == after_kill[3]["attempt"] == 2
    assert second.runs("job") == [run_id, run_id]


@pytest.mark.parametrize("catch_up", [True, False], ids=["catch-up", "default"])
def test_killed_while_a_retry_waits(tmp_path, children, catch_up):
    kwargs = {"at": stamp(now() + dt.timedelta(seconds=1)), "catch_up": catch_up}
    first = children(tmp_path, {"job": ["fail", kwargs]})
    wait_for(lambda: "RUN_RETRYING" in types(events(tmp_path, "job")), "the first failure")
    first.kill()
    retry_at = instant(events(tmp_path, "job")[-1]["next_retry_at"])

    second = children(tmp_path, {"job": ["fail", kwargs]})
    status = second.status["job"]
    # With catch_up the retry waits for its instant, 30 s after the failure;
    # without it the one-shot is over.
    assert status["state"] == ("retrying" if catch_up else "scheduled")
    assert status["next_run_at"] is None
    assert retry_at > now()
    assert types(events(tmp_path, "job"))[-1] == "RUN_RETRYING"


@pytest.mark.parametrize("catch_up", [True, False], ids=["catch-up", "default"])
def test_every_interval_across_restarts(tmp_path, children, catch_up):
    # A service redeployed more often than its timer's interval: the interval
    # counts from the last run's end only with catch_up.
    first = children(tmp_path, {"job": ["ok", {"every": "1h", "catch_up": catch_up}]})
    first_next = instant(first.status["job"]["next_run_at"])
    first.kill()
    time.sleep(0.2)
    second = children(tmp_path, {"job": ["ok", {"every": "1h", "catch_up": catch_up}]})
    second_next = instant(second.status["job"]["next_run_at"])
    assert (second_next == first_next) == catch_up


@pytest.mark.parametrize("max_attempts", [1, 3])
def test_killed_with_a_triggered_run_waiting_for_its_turn(tmp_path, children, max_attempts):
    # A trigger while the timer's run executes: the second run waits for the
    # first and is not recorded as started. Killed then, each is made up on
    # its own: the cut-short one as its next attempt (or dead on its last),
    # the one whose function was never called as the same attempt.
    kwargs = {"every": "1s", "catch_up": True, "max_attempts": max_attempts}
    first = children(tmp_path, {"job": ["block", kwargs]})
    wait_for(lambda: first.runs("job"), "the run to start")
    triggered = subprocess.run([sys.executable, "-m", "vesk_cli", "--data-dir", str(tmp_path), "trigger", "job"],
                               capture_output=True, text=True, timeout=DEADLINE_S)
    assert triggered.returncode == 0, triggered.stderr
    wait_for(lambda: types(events(tmp_path, "job")).count("RUN_DUE") == 2, "the triggered run")
    first.kill()
    assert types(events(tmp_path, "job")) == ["TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_DUE"]
    called, waiting = first.runs("job")[0], events(tmp_path, "job")[3]["run_id"]
    assert first.runs("job") == [called]

    second = children(tmp_path, {"job": ["ok", kwargs]})
    # The marks of both children are in one place: the cut-short run was
    # called once before the kill.
    made_up = {waiting: 1} if max_attempts == 1 else {called: 2, waiting: 1}
    wait_for(lambda: all(second.runs("job").count(run) >= n for run, n in made_up.items()),
             "both runs to be made up")
    by_run = {}
    for event in events(tmp_path, "job")[4:]:
        by_run.setdefault(event["run_id"], []).append((event["type"], event.get("attempt")))
    if max_attempts == 1:
        assert by_run[called] == [("RUN_FAILED", 1), ("RUN_DEAD", None)]
    else:
        assert by_run[called][:2] == [("RUN_FAILED", 1), ("RUN_RETRYING", 2)]
        assert ("RUN_STARTED", 2) in by_run[called]
    assert ("RUN_STARTED", 1) in by_run[waiting]


@pytest.mark.parametrize("kill_after", [0.3, 1.1, 1.7])
def test_kill_leaves_every_call_durably_started(tmp_path, children, kill_after):
    # Runs are started in groups: whenever the process dies, each call made
    # has its RUN_STARTED in the log, after its RUN_DUE, and the log reopens.
    config = {f"t{i}": ["ok", {"every": "1s"}] for i in range(40)}
    child = children(tmp_path, config)
    time.sleep(kill_after)
    if kill_after > 1:
        wait_for(lambda: any(child.runs(f"t{i}") for i in range(40)), "a first call")
    child.kill()
    found = events(tmp_path)
    due = set()
    started = set()
    for event in found:
        if event["type"] == "RUN_DUE":
            due.add(event["run_id"])
        elif event["type"] == "RUN_STARTED":
            assert event["run_id"] in due, event
            started.add(event["run_id"])
    called = {run_id for i in range(40) for run_id in child.runs(f"t{i}")}
    assert called <= started
    vesk.start(str(tmp_path))
    try:
        assert len(vesk.list()) == 40
    finally:
        vesk.shutdown()


# ---------------------------------------------------------------------------
# Logs as an earlier process left them, replayed by an engine in this process.

BACKOFF = {"max_attempts": 3, "backoff": {"kind": "exponential", "base_seconds": 30, "max_seconds": 3600}}


WINDOW_SECONDS = {"6h": 6 * 3600, "1m": 60}


def spec(name, schedule, created, catch_up):
    """The stored spec of a timer scheduled with `catch_up`."""
    record = {"id": name, "schedule": schedule, "retry": BACKOFF, "timezone": "UTC", "created_at": stamp(created)}
    if catch_up is not False:
        record["catch_up"] = WINDOW_SECONDS.get(catch_up, catch_up)
    return record


def write_log(data_dir, lines):
    text = "".join(json.dumps({"v": 1, "ts": stamp(now()), "event": event}) + "\n" for event in lines)
    (pathlib.Path(data_dir) / "vesk.aof").write_text(text)


def run_events(name, run_id, due, *, started=None, outcome=None, attempt=1):
    """The events of one attempt, from RUN_DUE to `outcome` (None: cut short)."""
    found = [{"type": "RUN_DUE", "timer_id": name, "run_id": run_id, "scheduled_at": stamp(due)}]
    if started is not None:
        found.append({"type": "RUN_STARTED", "timer_id": name, "run_id": run_id, "started_at": stamp(started),
                      "attempt": attempt})
    if outcome == "ok":
        found.append({"type": "RUN_SUCCEEDED", "timer_id": name, "run_id": run_id, "finished_at": stamp(started),
                      "duration_ms": 0})
    elif outcome is not None:  # a retry pending until `outcome`
        found.append({"type": "RUN_FAILED", "timer_id": name, "run_id": run_id, "finished_at": stamp(started),
                      "error": "E: x", "attempt": attempt})
        found.append({"type": "RUN_RETRYING", "timer_id": name, "run_id": run_id, "attempt": attempt + 1,
                      "next_retry_at": stamp(outcome)})
    return found


@pytest.fixture
def engine_on(tmp_path):
    """Writes an old log, registers the timer and starts an engine on it."""
    calls = []

    def start(lines, name, fail=False, **kwargs):
        write_log(tmp_path, lines)

        def job(run):
            calls.append(run["run_id"])
            if fail:
                raise RuntimeError("boom")

        vesk.schedule(name, fn=job, **kwargs)
        vesk.start(str(tmp_path))
        return vesk.status(name)

    start.calls = calls
    start.data_dir = tmp_path
    yield start
    vesk.shutdown(timeout=10.0)


def made_up(engine_on, name):
    """The events of the run made up at start (it must have finished)."""
    wait_for(lambda: engine_on.calls, "the made-up run")
    wait_for(lambda: types(events(engine_on.data_dir, name))[-1] in ("RUN_SUCCEEDED", "RUN_RETRYING", "RUN_DEAD"),
             "the made-up run to finish")
    return events(engine_on.data_dir, name)


HOUR = dt.timedelta(hours=1)
MINUTE = dt.timedelta(minutes=1)


def missed_fire_cases():
    t = now().replace(microsecond=0)
    created = t - 30 * HOUR
    at_gone = t - 5 * MINUTE
    last_minute = (t - 10 * MINUTE).replace(second=5)
    return [
        # (id, schedule JSON, schedule kwargs, events after creation, catch_up, first missed due or None)
        pytest.param({"kind": "cron", "expr": "* * * * *"}, {"cron": "* * * * *"},
                     run_events("job", RUN, last_minute, started=last_minute, outcome="ok"), True,
                     last_minute.replace(second=0) + MINUTE, id="cron-missed-minutes-once"),
        pytest.param({"kind": "at", "at": stamp(at_gone)}, {"at": stamp(at_gone)}, [], True, at_gone,
                     id="at-passed-while-down"),
        pytest.param({"kind": "at", "at": stamp(at_gone)}, {"at": stamp(at_gone)}, [], "6h", at_gone,
                     id="at-inside-window"),
        pytest.param({"kind": "at", "at": stamp(t - 7 * HOUR)}, {"at": stamp(t - 7 * HOUR)}, [], "6h", None,
                     id="at-before-window"),
        pytest.param({"kind": "at", "at": stamp(at_gone)}, {"at": stamp(at_gone)}, [], False, None,
                     id="at-default-skipped"),
        pytest.param({"kind": "every", "seconds": 3600}, {"every": "1h"},
                     run_events("job", RUN, t - 3 * HOUR, started=t - 3 * HOUR, outcome="ok"), True, t - 2 * HOUR,
                     id="every-interval-passed"),
        pytest.param({"kind": "after", "seconds": 600, "registered_at": stamp(t - 20 * MINUTE)}, {"after": "10m"},
                     [], True, t - 10 * MINUTE, id="after-counts-from-first-registration"),
        pytest.param({"kind": "after", "seconds": 600, "registered_at": stamp(t - 20 * MINUTE)}, {"after": "10m"},
                     run_events("job", RUN, t - 10 * MINUTE, started=t - 10 * MINUTE, outcome="ok"), True, None,
                     id="after-that-ran-never-again"),
    ], created


MISSED, CREATED = missed_fire_cases()


@pytest.mark.parametrize(("schedule", "kwargs", "history", "catch_up", "missed"), MISSED)
def test_missed_fires(engine_on, schedule, kwargs, history, catch_up, missed):
    old = [{"type": "TIMER_CREATED", "spec": spec("job", schedule, CREATED, catch_up)}, *history]
    status = engine_on(old, "job", catch_up=catch_up, **kwargs)
    if missed is None:
        # Nothing to make up: the next fire, if any, is ahead.
        assert status["next_run_at"] is None or instant(status["next_run_at"]) > now()
        assert types(events(engine_on.data_dir, "job")) == types(old) or not catch_up
        return
    found = made_up(engine_on, "job")
    # One run for everything missed, due at the first missed fire; a catch-up
    # after-delay keeps its stored instant, so the spec is not updated.
    assert types(found[len(old):]) == ["RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"]
    assert instant(found[len(old)]["scheduled_at"]) == missed
    assert found[len(old) + 1]["attempt"] == 1
    assert len(engine_on.calls) == 1


@pytest.mark.parametrize(("catch_up", "retry_age", "made_up_attempt"), [
    pytest.param(True, MINUTE, 2, id="catch-up"),
    pytest.param("6h", MINUTE, 2, id="inside-window"),
    pytest.param("6h", 7 * HOUR, None, id="before-window"),
    pytest.param(False, MINUTE, None, id="default"),
])
def test_pending_retry_whose_instant_passed(engine_on, catch_up, retry_age, made_up_attempt):
    failed = now() - retry_age - MINUTE
    old = [{"type": "TIMER_CREATED", "spec": spec("job", {"kind": "every", "seconds": 3600}, failed, catch_up)},
           *run_events("job", RUN, failed, started=failed, outcome=now() - retry_age)]
    status = engine_on(old, "job", every="1h", catch_up=catch_up)
    if made_up_attempt is None:
        assert status["state"] == "scheduled"
        assert instant(status["next_run_at"]) > now()
        assert engine_on.calls == []
        return
    found = made_up(engine_on, "job")
    assert engine_on.calls == [RUN]
    assert types(found[len(old):]) == ["RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"]
    assert found[len(old) + 1]["attempt"] == made_up_attempt


def test_run_cut_short_before_it_started(engine_on):
    # The log ends at RUN_DUE: the function was never called, so the same
    # attempt runs, under the same run id.
    due = now() - MINUTE
    old = [{"type": "TIMER_CREATED", "spec": spec("job", {"kind": "every", "seconds": 3600}, due, True)},
           *run_events("job", RUN, due)]
    engine_on(old, "job", every="1h", catch_up=True)
    found = made_up(engine_on, "job")
    assert engine_on.calls == [RUN]
    assert types(found[len(old):]) == ["RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"]
    assert found[len(old)]["scheduled_at"] == stamp(due)
    assert found[len(old) + 1]["attempt"] == 1


def started(name, run_id, at, attempt=1, beside=None):
    event = {"type": "RUN_STARTED", "timer_id": name, "run_id": run_id, "started_at": stamp(at), "attempt": attempt}
    if beside:
        event["beside"] = beside
    return event


RUN2 = "run_01HZY3K1M8V2Q5T7W9X0B4C6D9"


def overlapping_cases():
    t = now() - MINUTE
    return [
        # (events after creation, the attempt each run is made up with)
        pytest.param([*run_events("job", RUN, t, started=t), *run_events("job", RUN2, t),
                      started("job", RUN2, t, beside=[RUN])], {RUN: 2, RUN2: 2}, id="two-runs-started"),
        pytest.param([*run_events("job", RUN, t, started=t, outcome=t + dt.timedelta(seconds=30)),
                      *run_events("job", RUN2, t), started("job", RUN2, t, beside=[RUN])], {RUN: 2, RUN2: 2},
                     id="pending-retry-beside-a-started-run"),
        pytest.param([*run_events("job", RUN, t, started=t), *run_events("job", RUN2, t)], {RUN: 2, RUN2: 1},
                     id="due-run-beside-a-started-run"),
        # A start that names no other run: the engine that wrote it had let
        # the older run go (a restart without catch_up).
        pytest.param([*run_events("job", RUN, t, started=t), *run_events("job", RUN2, t, started=t)], {RUN2: 2},
                     id="older-run-let-go"),
    ]


@pytest.mark.parametrize(("history", "attempts"), overlapping_cases())
def test_overlapping_runs_are_each_made_up(engine_on, history, attempts):
    created = now() - HOUR
    old = [{"type": "TIMER_CREATED", "spec": spec("job", {"kind": "every", "seconds": 3600}, created, True)},
           *history]
    engine_on(old, "job", every="1h", catch_up=True)
    wait_for(lambda: len(engine_on.calls) >= len(attempts), "every run to be made up")
    wait_for(lambda: types(events(engine_on.data_dir, "job")).count("RUN_SUCCEEDED") == len(attempts),
             "the made-up runs to finish")
    time.sleep(0.1)
    assert sorted(engine_on.calls) == sorted(attempts)
    starts = [e for e in events(engine_on.data_dir, "job")[len(old):] if e["type"] == "RUN_STARTED"]
    assert {e["run_id"]: e["attempt"] for e in starts} == attempts
    # One regular fire follows, an hour ahead, not one per made-up run.
    assert instant(vesk.status("job")["next_run_at"]) > now() + 50 * MINUTE


def test_retry_of_an_after_timer_older_than_the_window_counts_again_from_now(engine_on):
    # Work older than the window is left as without catch_up, which counts
    # an after-delay again from the start.
    failed = now() - 2 * HOUR
    schedule = {"kind": "after", "seconds": 600, "registered_at": stamp(failed - 10 * MINUTE)}
    old = [{"type": "TIMER_CREATED", "spec": spec("job", schedule, failed - 10 * MINUTE, "1m")},
           *run_events("job", RUN, failed, started=failed, outcome=failed + dt.timedelta(seconds=30))]
    before = now()
    status = engine_on(old, "job", after="10m", catch_up="1m")
    assert status["state"] == "scheduled"
    assert before + 10 * MINUTE <= instant(status["next_run_at"]) <= now() + 10 * MINUTE
    assert engine_on.calls == []


def test_stale_retry_lends_no_attempt_number(engine_on):
    # Without catch_up a retry left pending by a restart never runs; the next
    # regular run fails as its own attempt 1, and its retry is attempt 2.
    failed = now() - HOUR
    old = [{"type": "TIMER_CREATED", "spec": spec("job", {"kind": "every", "seconds": 1}, failed, False)},
           *run_events("job", RUN, failed, started=failed, outcome=failed + dt.timedelta(seconds=30))]
    engine_on(old, "job", fail=True, every="1s")
    wait_for(lambda: types(events(engine_on.data_dir, "job"))[len(old):][-1:] == ["RUN_RETRYING"],
             "the new run's failure")
    new = events(engine_on.data_dir, "job")[len(old):]
    assert types(new) == ["RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING"]
    assert new[0]["run_id"] != RUN
    assert [new[1]["attempt"], new[2]["attempt"], new[3]["attempt"]] == [1, 1, 2]
