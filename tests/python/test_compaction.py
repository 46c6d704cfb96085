"""Automatic compaction: the log stays bounded while timers fire, nothing is
lost, history reads the kept generations, a failure is logged and the
engine goes on."""

import json
import logging
import time

import vesk


def entries(path):
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_the_log_stays_bounded_and_nothing_is_lost(tmp_path, monkeypatch):
    monkeypatch.setenv("VESK_COMPACT_BYTES", "20000")
    for i in range(4):
        vesk.schedule(f"t{i}", fn=lambda: None, every="0s", max_attempts=1)
    vesk.start(str(tmp_path))
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "vesk.aof.old").exists():  # a compaction rotated the log
            assert time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(0.3)
        during = vesk.history("t0")
    finally:
        vesk.shutdown()
    assert (tmp_path / "vesk.aof").stat().st_size < 20000 + 10000  # one threshold and the group that crossed it
    kept = entries(tmp_path / "vesk.aof.old") + entries(tmp_path / "vesk.aof")
    started = {e["event"]["run_id"] for e in kept if e["event"]["type"] == "RUN_STARTED"}
    settled = {e["event"]["run_id"] for e in kept if e["event"]["type"] == "RUN_SUCCEEDED"}
    assert started and started <= settled  # every start in the kept generations has its outcome there
    # History is the kept generations' entries of the timer.
    after = [e for e in kept if e["event"].get("timer_id") == "t0" or e["event"].get("spec", {}).get("id") == "t0"]
    vesk.start(str(tmp_path))
    try:
        assert vesk.history("t0") == after
        # Read while compactions ran: no generation missing or read twice.
        assert during and len({json.dumps(e, sort_keys=True) for e in during}) == len(during)
        assert [e["ts"] for e in during] == sorted(e["ts"] for e in during)
        assert {s["id"]: s["last_status"] for s in vesk.list()} == {f"t{i}": "OK" for i in range(4)}
    finally:
        vesk.shutdown()


def test_a_failed_compaction_is_logged_and_the_engine_goes_on(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="vesk")
    monkeypatch.setenv("VESK_COMPACT_BYTES", "2000")
    (tmp_path / "vesk.snapshot.tmp").mkdir(parents=True)  # the snapshot cannot be written
    calls = []
    vesk.schedule("t", fn=lambda: calls.append(1), every="0s", max_attempts=1)
    vesk.start(str(tmp_path))
    try:
        deadline = time.monotonic() + 30
        while not any(r.name == "vesk.engine" for r in caplog.records):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        before = len(calls)
        time.sleep(0.3)
        assert len(calls) > before and vesk.engine()["running"]
    finally:
        vesk.shutdown()
    [record] = [r for r in caplog.records if r.name == "vesk.engine"]
    assert record.levelname == "WARNING"
    assert record.getMessage() == ("automatic compaction failed (tried again in a minute at the earliest): "
                                   "log I/O error: Is a directory (os error 21)")
