"""Records in Python's logging: silent by default, a failed run at ERROR with
its traceback, its retry or death at WARNING, an engine that stops by
itself at CRITICAL."""

import json
import logging
import socket
import subprocess
import sys
import textwrap
import time

import vesk


def wait_for(predicate):
    deadline = time.monotonic() + 15
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.02)


def test_the_vesk_logger_has_a_null_handler():
    assert any(isinstance(h, logging.NullHandler) for h in logging.getLogger("vesk").handlers)


def test_failure_retry_and_death_are_logged(tmp_path, caplog):
    def broken():
        raise ValueError("bad input")

    caplog.set_level(logging.INFO, logger="vesk")
    vesk.schedule("flaky", fn=broken, every="1h", max_attempts=2)
    vesk.schedule("fragile", fn=broken, every="1h", max_attempts=1)
    vesk.start(str(tmp_path))
    try:
        vesk.trigger("flaky")
        vesk.trigger("fragile")
        wait_for(lambda: len([r for r in caplog.records if r.name == "vesk.runs"]) >= 4)
    finally:
        vesk.shutdown()
    records = {(r.timer, r.levelname): r for r in caplog.records if r.name == "vesk.runs"}
    assert set(records) == {("flaky", "ERROR"), ("flaky", "WARNING"), ("fragile", "ERROR"), ("fragile", "WARNING")}
    error = records[("flaky", "ERROR")]
    assert error.getMessage() == f"timer flaky: run {error.run_id} failed (attempt 1 of 2): ValueError: bad input"
    assert error.attempt == 1 and error.run_id.startswith("run_")
    assert error.exc_info[0] is ValueError
    assert "in broken" in caplog.text and 'raise ValueError("bad input")' in caplog.text  # the traceback
    assert records[("flaky", "WARNING")].getMessage().startswith(
        f"timer flaky: run {error.run_id} will be retried at ")
    assert records[("flaky", "WARNING")].getMessage().endswith(" (attempt 2 of 2)")
    dead = records[("fragile", "WARNING")]
    assert dead.getMessage() == f"timer fragile: run {dead.run_id} is dead after attempt 1"


def test_nothing_is_printed_without_logging_configured(tmp_path):
    script = textwrap.dedent("""
        import sys, time, vesk
        def broken():
            raise ValueError("bad input")
        vesk.schedule("t", fn=broken, every="1h", max_attempts=1)
        vesk.start(sys.argv[1])
        vesk.trigger("t")
        while vesk.status("t")["last_status"] != "DEAD":
            time.sleep(0.02)
        vesk.shutdown()
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_an_engine_that_stops_by_itself_is_logged_at_critical(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="vesk")
    vesk.start(str(tmp_path))
    try:
        token = (tmp_path / "vesk.token").read_text().strip()
        with socket.socket(socket.AF_UNIX) as conn:
            conn.connect(str(tmp_path / "vesk.sock"))
            conn.sendall(json.dumps({"cmd": "auth", "token": token, "inner": {"cmd": "shutdown"}}).encode() + b"\n")
            conn.makefile().readline()
        wait_for(lambda: any(r.name == "vesk.engine" for r in caplog.records))
    finally:
        vesk.shutdown()
    [record] = [r for r in caplog.records if r.name == "vesk.engine"]
    assert (record.levelname, record.getMessage()) == (
        "CRITICAL", "engine stopped: shutdown requested over the control channel")
