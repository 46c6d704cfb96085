"""A disk that stops syncing: the engine stops at the first failure.

A small preloaded library makes fdatasync fail with EIO from its N-th call
on, in a child process that runs an engine. Whatever the engine was doing
then (starting a batch of runs, registering a timer), it stops for good:
one error line, no function called after the failure, nothing of the
failed group in the log, and every later registration refused.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static long calls = 0;

int fdatasync(int fd) {
  static int (*real)(int) = 0;
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  const char* limit = getenv("SHIM_FAIL_FDATASYNC_FROM");
  if (limit && ++calls >= atol(limit)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
"""

CHILD = textwrap.dedent("""
    import json, pathlib, sys, time
    import vesk

    data_dir = sys.argv[1]
    called = []
    for i in range(20):
        vesk.schedule(f"t{i}", fn=lambda run: called.append(run["run_id"]), every="1s")
    vesk.start(data_dir)
    time.sleep(2.5)
    try:
        vesk.schedule("late", fn=print, every="1h")
        late = "registered"
    except Exception as error:
        late = f"{type(error).__name__}: {error}"
    print(json.dumps({"called": called, "late": late}))
""")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    # The build's C++ compiler reads the shim as C when told to.
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no compiler for the fdatasync shim")
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "shim.c"
    source.write_text(SHIM)
    library = directory / "libfailsync.so"
    subprocess.run([compiler, "-x", "c", "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"],
                   check=True)
    return library


def run_child(shim, data_dir, fail_from):
    env = dict(os.environ, LD_PRELOAD=str(shim), SHIM_FAIL_FDATASYNC_FROM=str(fail_from))
    done = subprocess.run([sys.executable, "-c", CHILD, str(data_dir)], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


def logged(data_dir):
    path = pathlib.Path(data_dir) / "vesk.aof"
    return [json.loads(line)["event"] for line in path.read_text().splitlines() if line]


def test_failed_sync_of_a_due_batch_stops_everything(tmp_path, shim):
    # The first fdatasync makes the 20 TIMER_CREATED lines durable (one
    # group); the second, of the first batch of RUN_DUE and RUN_STARTED lines,
    # fails.
    outcome, stderr = run_child(shim, tmp_path, fail_from=2)
    lines = [line for line in stderr.splitlines() if line.startswith("[vesk] ERROR")]
    assert lines == ["[vesk] ERROR: stopping engine after durable log append failed: "
                     "log I/O error: Input/output error (os error 5)"]
    assert outcome["called"] == []
    assert outcome["late"] == "RuntimeError: engine has already been shut down"
    assert [e["type"] for e in logged(tmp_path)] == ["TIMER_CREATED"] * 20


REGISTER_CHILD = textwrap.dedent("""
    import json, logging, sys
    import vesk

    logging.basicConfig(format="%(levelname)s %(name)s %(message)s")

    vesk.schedule("first", fn=print, every="1h")
    vesk.start(sys.argv[1])
    outcomes = []
    for name in ["second", "third"]:
        try:
            vesk.schedule(name, fn=print, every="1h")
            outcomes.append("registered")
        except Exception as error:
            outcomes.append(f"{type(error).__name__}: {error}")
    listed = sorted(s["id"] for s in vesk.list())
    health = vesk.engine()
    vesk.shutdown(timeout=30.0)  # the engine has stopped: nothing to wait for
    print(json.dumps({"outcomes": outcomes, "listed": listed, "health": health, "after": vesk.engine()}))
""")


def test_failed_sync_of_a_registration_raises_it_and_stops(tmp_path, shim):
    # The first fdatasync makes "first" durable at start; the second, of
    # "second", fails: that call raises the error and the engine stops.
    env = dict(os.environ, LD_PRELOAD=str(shim), SHIM_FAIL_FDATASYNC_FROM="2")
    done = subprocess.run([sys.executable, "-c", REGISTER_CHILD, str(tmp_path)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome["outcomes"] == ["RuntimeError: log I/O error: Input/output error (os error 5)",
                                   "RuntimeError: engine has already been shut down"]
    assert outcome["listed"] == ["first"]
    assert outcome["health"] == {"running": False, "data_dir": str(tmp_path),
                                 "stopped": "log I/O error: Input/output error (os error 5)"}
    assert outcome["after"] == {"running": False, "data_dir": None, "stopped": None}
    assert [line for line in done.stderr.splitlines() if line.startswith("[vesk]")] == [
        "[vesk] ERROR: stopping engine after durable log append failed: "
        "log I/O error: Input/output error (os error 5)"]
    assert [e["spec"]["id"] for e in logged(tmp_path)] == ["first"]
    assert [line for line in done.stderr.splitlines() if line.startswith("CRITICAL")] == [
        "CRITICAL vesk.engine engine stopped: log I/O error: Input/output error (os error 5)"]
