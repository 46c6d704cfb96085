"""The `vesk` command against an engine running in another process."""

import contextlib
import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

VESK = str(Path(sys.executable).with_name("vesk"))

ENGINE = textwrap.dedent("""
    import sys, vesk

    def fails():
        raise RuntimeError("smtp refused")

    vesk.schedule("nightly", fn=lambda: None, cron="0 2 * * *", timezone="Europe/Berlin")
    vesk.schedule("hourly", fn=lambda: None, every="1h")
    vesk.schedule("flaky", fn=fails, every="1h", max_attempts=2)
    vesk.start(sys.argv[1])
    print("ready", flush=True)
    sys.stdin.read()  # until the test closes our input
    vesk.shutdown(timeout=10.0)
""")


# Tells the test when its engine has stopped (at another process's request)
# and keeps the control channel open, as a program that is not told would.
STOPPING_ENGINE = textwrap.dedent("""
    import sys, time, vesk

    vesk.schedule("hourly", fn=lambda: None, every="1h")
    vesk.start(sys.argv[1])
    print("ready", flush=True)
    while vesk.engine()["running"]:
        time.sleep(0.01)
    print("stopped", flush=True)
    sys.stdin.read()
    vesk.shutdown(timeout=10.0)
""")


@contextlib.contextmanager
def engine_process(data_dir, script):
    """The child process running `script` for `data_dir`, once it is ready."""
    child = subprocess.Popen([sys.executable, "-c", script, str(data_dir)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        yield child
    finally:
        child.stdin.close()
        child.stdout.close()
        assert child.wait(timeout=30) == 0


@pytest.fixture
def engine(tmp_path):
    """A data directory whose engine runs in a child process."""
    data_dir = tmp_path / "data"
    with engine_process(data_dir, ENGINE):
        yield data_dir


def vesk_cmd(*args, env=None, cwd=None, command=(VESK,)):
    """Runs the command; (exit status, stdout, stderr)."""
    environment = {k: v for k, v in os.environ.items() if k not in ("VESK_HOME", "COLUMNS")}
    environment.update(env or {})
    done = subprocess.run([*command, *args], capture_output=True, text=True, env=environment, cwd=cwd, timeout=60)
    return done.returncode, done.stdout, done.stderr


def on(engine, *args, **kwargs):
    return vesk_cmd("--data-dir", str(engine), *args, **kwargs)


@pytest.mark.parametrize("command", [(VESK,), (sys.executable, "-m", "vesk_cli")], ids=["script", "module"])
def test_operations(engine, command):
    code, out, err = on(engine, "trigger", "flaky", command=command)
    assert (code, err) == (0, "") and out.startswith("flaky: triggered; state ")
    assert on(engine, "pause", "hourly", command=command) == (0, "hourly: paused; state paused\n", "")
    code, out, _ = on(engine, "resume", "hourly", command=command)
    assert code == 0 and out.startswith("hourly: resumed; state scheduled, next run ") and out.endswith(("(in 1h)\n", "(in 59m)\n"))
    assert on(engine, "cancel", "nightly", command=command) == (0, "nightly: cancelled; state cancelled\n", "")

    code, out, _ = on(engine, "--json", "list", command=command)
    states = {t["id"]: t["state"] for t in json.loads(out)}
    assert code == 0 and states["hourly"] == "Scheduled" and states["nightly"] == "Cancelled"
    code, out, _ = on(engine, "history", "hourly", "--json", command=command)
    assert [e["event"]["type"] for e in json.loads(out)] == ["TIMER_CREATED", "TIMER_PAUSED", "TIMER_RESUMED"]
    code, out, _ = on(engine, "history", "hourly", "-n", "1", "--json", command=command)
    assert [e["event"]["type"] for e in json.loads(out)] == ["TIMER_RESUMED"]


def test_list_status_history_as_text(engine):
    on(engine, "cancel", "nightly")
    on(engine, "trigger", "flaky")
    deadline = time.monotonic() + 30
    code, out, _ = on(engine, "status", "flaky")
    while "FAILED" not in out:  # the triggered run ends soon
        assert time.monotonic() < deadline, out
        code, out, _ = on(engine, "status", "flaky")
    assert code == 0
    assert "      Function: <lambda>" not in out and "      Function: fails\n" in out
    assert "   Last status: FAILED: RuntimeError: smtp refused\n" in out

    code, out, _ = on(engine, "list")
    lines = out.splitlines()
    assert code == 0 and lines[0].split() == ["NAME", "STATE", "NEXT", "LEFT", "LAST", "PASSED", "STATUS"]
    # The next to fire first (both were registered together: by name);
    # cancelled timers hidden, and counted.
    assert [line.split()[0] for line in lines[1:3]] == ["flaky", "hourly"]
    assert lines[3:] == ["", "2 timers listed. 1 cancelled not shown (--all shows them)."]
    assert "in 59m" in lines[2] or "in 1h" in lines[2]  # whole seconds may have passed
    assert lines[1].split()[1] == "retrying" and lines[1].endswith("FAILED: RuntimeError: smtp refused")
    code, out, _ = on(engine, "list", "--all")
    assert "nightly" in out and out.endswith("3 timers listed.\n")

    # Sized to the terminal: failure texts give way, then absolute times.
    code, out, _ = on(engine, "list", env={"COLUMNS": "60"})
    assert all(len(line) <= 60 for line in out.splitlines())
    assert out.splitlines()[0].split() == ["NAME", "STATE", "LEFT", "PASSED", "STATUS"]

    code, out, _ = on(engine, "history", "flaky")
    rows = [line.split()[4] for line in out.splitlines()[1:]]  # after the local time's four words
    assert rows == ["TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING"]


def test_engine_wide_commands(engine):
    code, out, _ = on(engine, "doctor", "--json")
    assert code == 0 and json.loads(out) == {
        "data_dir": str(engine), "engine": {"running": True, "stopped": None}, "lock_path": str(engine / "vesk.lock"),
        "socket_path": str(engine / "vesk.sock"), "timers": 3}
    code, out, err = on(engine, "doctor")
    assert (code, err) == (0, "") and "\n        Engine: running\n" in out
    assert on(engine, "compact")[0] == 0
    code, out, _ = on(engine, "history", "hourly")  # the previous generation is kept
    assert code == 0 and out.splitlines()[1].split()[4] == "TIMER_CREATED"
    assert on(engine, "compact")[0] == 0
    assert on(engine, "history", "hourly") == (0, "No entries in the log's two kept generations.\n", "")
    assert on(engine, "shutdown") == (0, "Shutdown requested.\n", "")


@pytest.mark.parametrize(("args", "code", "error"), [
    (["trigger", "nope"], 1, "vesk: timer not found: nope"),
    (["status", "nope"], 1, "vesk: timer not found: nope"),
    (["history", "nope"], 1, "vesk: timer not found: nope"),
    (["cancel", "nightly", ";", "pause", "nightly"], 2, None),
    ([], 2, "vesk: the following arguments are required: COMMAND (see 'vesk --help')"),
    (["frobnicate"], 2, "vesk: argument COMMAND: invalid choice: 'frobnicate' "),
    (["pause"], 2, "vesk: the following arguments are required: NAME (see 'vesk pause --help')"),
    (["history", "hourly", "-n", "-1"], 2, "vesk: argument -n: must be 0 or more: -1 (see 'vesk history --help')"),
    (["history", "hourly", "-n", "x"], 2, "vesk: argument -n: not a number: 'x' (see 'vesk history --help')"),
])
def test_exit_statuses_and_error_lines(engine, args, code, error):
    got, out, err = on(engine, *args)
    assert got == code and out == ""
    assert err.count("\n") == 1 and "Traceback" not in err
    if error is not None:
        assert err.startswith(error)


def test_refused_operation(engine):
    on(engine, "pause", "hourly")
    assert on(engine, "trigger", "hourly") == (1, "", "vesk: cannot trigger a paused timer: hourly\n")
    on(engine, "cancel", "hourly")
    assert on(engine, "resume", "hourly") == (1, "", "vesk: cannot resume a cancelled timer: hourly\n")


def test_finding_the_engine(engine, tmp_path):
    # VESK_HOME wins; without it ./.vesk, then ~/.vesk.
    assert vesk_cmd("doctor", "--json", env={"VESK_HOME": str(engine)})[0] == 0
    cwd = tmp_path / "project"
    (cwd / ".vesk").mkdir(parents=True)
    home = tmp_path / "home"
    home.mkdir()
    code, _, err = vesk_cmd("list", cwd=cwd, env={"HOME": str(home)})
    assert code == 3 and err == (
        "vesk: no engine answers in .vesk (vesk.sock: not found; vesk.port: No such file or directory) "
        f"or {home}/.vesk (no such directory); give --data-dir or set VESK_HOME\n")
    os.symlink(engine, home / ".vesk")
    assert vesk_cmd("doctor", "--json", cwd=cwd, env={"HOME": str(home)})[0] == 0
    code, _, err = on(tmp_path / "elsewhere", "list")
    assert (code, err) == (3, f"vesk: no engine answers in {tmp_path}/elsewhere (no such directory)\n")


def test_falls_back_to_the_tcp_port(engine):
    (engine / "vesk.sock").unlink()
    code, out, _ = on(engine, "--json", "status", "hourly")
    assert code == 0 and json.loads(out)["id"] == "hourly"
    (engine / "vesk.port").write_text("127.0.0.1:1\n")
    code, _, err = on(engine, "list")
    assert code == 3 and err.startswith(f"vesk: no engine answers in {engine} (vesk.sock: not found; vesk.port 127.0.0.1:1: ")


STOPPED_BY_REQUEST = "vesk: the engine has stopped: shutdown requested over the control channel\n"


@pytest.fixture
def stopped(tmp_path):
    """A data directory whose engine stopped at a "shutdown" request while
    its program goes on (and its control channel with it)."""
    data_dir = tmp_path / "data"
    with engine_process(data_dir, STOPPING_ENGINE) as child:
        assert on(data_dir, "shutdown") == (0, "Shutdown requested.\n", "")
        assert child.stdout.readline() == "stopped\n"
        yield data_dir


def test_every_command_says_the_engine_stopped(stopped):
    # Nothing the engine says is current any more, and nothing asked of it
    # is done: one line and the status of no engine answering.
    for args in (["list"], ["--json", "list", "--all"], ["status", "hourly"], ["status", "nope"],
                 ["history", "hourly"], ["pause", "hourly"], ["resume", "hourly"], ["cancel", "hourly"],
                 ["trigger", "hourly"], ["compact"], ["shutdown"]):
        assert on(stopped, *args) == (3, "", STOPPED_BY_REQUEST), args


def test_doctor_of_a_stopped_engine_reports_and_fails(stopped):
    code, out, err = on(stopped, "doctor")
    assert (code, err) == (3, STOPPED_BY_REQUEST)
    assert "\n        Engine: stopped: shutdown requested over the control channel\n" in out
    assert "\n        Timers: 1" in out
    code, out, err = on(stopped, "doctor", "--json")
    assert (code, err) == (3, STOPPED_BY_REQUEST)
    assert json.loads(out)["engine"] == {"running": False, "stopped": "shutdown requested over the control channel"}
