"""os.fork() while an engine runs: the child starts without it, the parent
keeps it."""

import json
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import json, os, sys, time
    import vesk

    parent_dir, child_dir = sys.argv[1], sys.argv[2]
    calls = []
    vesk.schedule("tick", fn=lambda: calls.append(1), every="1s")
    vesk.start(parent_dir)
    while not calls:
        time.sleep(0.01)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        seen = {"status": vesk.status("tick"), "list": vesk.list(), "engine": vesk.engine(),
                "shutdown": vesk.shutdown()}
        try:
            vesk.start(parent_dir)
            seen["start_parent_dir"] = "started"
        except RuntimeError as error:
            seen["start_parent_dir"] = str(error)
        vesk.schedule("own", fn=print, every="1h")
        vesk.start(child_dir)
        seen["own"] = [s["id"] for s in vesk.list()]
        vesk.shutdown()
        os.write(write_end, json.dumps(seen).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        child = json.loads(pipe.read())
    _, code = os.waitpid(pid, 0)
    before = len(calls)
    deadline = time.monotonic() + 15
    while len(calls) < before + 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    parent = {"ticks_after_fork": len(calls) - before, "engine": vesk.engine(),
              "socket": os.path.exists(os.path.join(parent_dir, "vesk.sock"))}
    vesk.shutdown()
    print(json.dumps({"child": child, "child_exit": code, "parent": parent}))
""")


def test_the_child_of_a_fork_has_no_engine(tmp_path):
    parent_dir, child_dir = tmp_path / "parent", tmp_path / "child"
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(parent_dir), str(child_dir)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    child = outcome["child"]
    assert outcome["child_exit"] == 0
    assert child["status"] is None and child["list"] == [] and child["shutdown"] is None
    assert child["engine"] == {"running": False, "data_dir": None, "stopped": None, "role": None}
    assert child["start_parent_dir"].startswith("data directory is already locked: ")  # the parent holds it
    assert child["own"] == ["own"]
    # The parent's engine is untouched: it fires, and its files are there.
    parent = outcome["parent"]
    assert parent["ticks_after_fork"] >= 2 and parent["socket"]
    assert parent["engine"] == {"running": True, "data_dir": str(parent_dir), "stopped": None, "role": "owner"}
