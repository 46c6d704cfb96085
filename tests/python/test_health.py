"""vesk.engine(): whether an engine runs, where, and why it stopped when
its program did not ask it to."""

import json
import socket
import time

import vesk

NO_ENGINE = {"running": False, "data_dir": None, "stopped": None, "role": None}


def channel_shutdown(data_dir):
    token = (data_dir / "vesk.token").read_text().strip()
    with socket.socket(socket.AF_UNIX) as conn:
        conn.settimeout(10)
        conn.connect(str(data_dir / "vesk.sock"))
        conn.sendall(json.dumps({"cmd": "auth", "token": token, "inner": {"cmd": "shutdown"}}).encode() + b"\n")
        assert json.loads(conn.makefile().readline())["status"] == "ok"


def wait_for(predicate):
    deadline = time.monotonic() + 15
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.02)


def test_before_during_and_after(tmp_path):
    assert vesk.engine() == NO_ENGINE
    vesk.start(str(tmp_path))
    try:
        assert vesk.engine() == {"running": True, "data_dir": str(tmp_path), "stopped": None, "role": "owner"}
    finally:
        vesk.shutdown()
    assert vesk.engine() == NO_ENGINE


def test_a_shutdown_over_the_control_channel_is_told_and_start_works_again(tmp_path):
    ran = []
    vesk.schedule("t", fn=lambda: ran.append(1), every="1h")
    vesk.start(str(tmp_path))
    try:
        channel_shutdown(tmp_path)
        wait_for(lambda: not vesk.engine()["running"])
        assert vesk.engine() == {"running": False, "data_dir": str(tmp_path),
                                 "stopped": "shutdown requested over the control channel", "role": "owner"}
        # start() lets the stopped engine go first: the same directory opens again.
        vesk.start(str(tmp_path))
        assert vesk.engine() == {"running": True, "data_dir": str(tmp_path), "stopped": None, "role": "owner"}
        vesk.schedule("t", fn=lambda: ran.append(1), every="1h")
        vesk.trigger("t")
        wait_for(lambda: ran)
        channel_shutdown(tmp_path)
        wait_for(lambda: not vesk.engine()["running"])
        began = time.monotonic()
        assert vesk.shutdown(timeout=30.0) is None
        assert time.monotonic() - began < 10  # nothing to wait for; the bound only catches a hang
        assert vesk.engine() == NO_ENGINE
    finally:
        vesk.shutdown()
