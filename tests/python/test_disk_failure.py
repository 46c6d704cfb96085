"""A disk that fails: a sync that fails stops the engine, a log that cannot
be created during a compaction does not.

A small preloaded library makes fdatasync fail with EIO from its N-th call
on, in a child process that runs an engine. Whatever the engine was doing
then (starting a batch of runs, registering a timer), it stops for good:
one error line, no function called after the failure, nothing of the
failed group in the log, and every later registration refused.

The same library makes the creation of a file named vesk.aof... fail with
ENOSPC once the child arms it: the automatic compaction that then cannot
begin a new log is logged and the engine goes on.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import vesk

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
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

/* Creating a file whose name starts with SHIM_FAIL_CREATE_PREFIX fails with
   ENOSPC while the file SHIM_FAIL_CREATE_WHEN exists. */
static int refused(const char* path, int flags) {
  const char* prefix = getenv("SHIM_FAIL_CREATE_PREFIX");
  const char* armed = getenv("SHIM_FAIL_CREATE_WHEN");
  if (!prefix || !armed || !(flags & O_CREAT)) return 0;
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  if (strncmp(name, prefix, strlen(prefix)) != 0 || access(armed, F_OK) != 0) return 0;
  errno = ENOSPC;
  return 1;
}

#define OPEN_SHIM(symbol)                                                       \
  int symbol(const char* path, int flags, ...) {                              \
    static int (*real)(const char*, int, ...) = 0;                            \
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #symbol); \
    va_list args;                                                             \
    va_start(args, flags);                                                    \
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;  \
    va_end(args);                                                             \
    if (refused(path, flags)) return -1;                                      \
    return real(path, flags, mode);                                           \
  }
#define OPENAT_SHIM(symbol)                                                     \
  int symbol(int dir, const char* path, int flags, ...) {                     \
    static int (*real)(int, const char*, int, ...) = 0;                       \
    if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #symbol); \
    va_list args;                                                             \
    va_start(args, flags);                                                    \
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;  \
    va_end(args);                                                             \
    if (refused(path, flags)) return -1;                                      \
    return real(dir, path, flags, mode);                                      \
  }
OPEN_SHIM(open)
OPEN_SHIM(open64)
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)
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
        pytest.skip("no compiler for the fault shim")
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "shim.c"
    source.write_text(SHIM)
    library = directory / "libfaults.so"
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
                                 "stopped": "log I/O error: Input/output error (os error 5)", "role": "owner"}
    assert outcome["after"] == {"running": False, "data_dir": None, "stopped": None, "role": None}
    assert [line for line in done.stderr.splitlines() if line.startswith("[vesk]")] == [
        "[vesk] ERROR: stopping engine after durable log append failed: "
        "log I/O error: Input/output error (os error 5)"]
    assert [e["spec"]["id"] for e in logged(tmp_path)] == ["first"]
    assert [line for line in done.stderr.splitlines() if line.startswith("CRITICAL")] == [
        "CRITICAL vesk.engine engine stopped: log I/O error: Input/output error (os error 5)"]


COMPACTING_CHILD = textwrap.dedent("""
    import json, logging, pathlib, sys, time
    import vesk

    logging.basicConfig(format="%(levelname)s %(name)s %(message)s")
    data_dir, armed = sys.argv[1], pathlib.Path(sys.argv[2])
    runs = []

    def recorder(name):
        return lambda run: runs.append([name, run["run_id"]])

    for i in range(4):
        vesk.schedule(f"t{i}", fn=recorder(f"t{i}"), every="1s", max_attempts=1)
    vesk.start(data_dir)
    armed.touch()  # before the first fire: no compaction has begun yet

    warned = []
    class Warned(logging.Handler):
        def emit(self, record):
            warned.append(record)
    logging.getLogger("vesk.engine").addHandler(Warned())
    deadline = time.monotonic() + 30
    while not warned and time.monotonic() < deadline:
        time.sleep(0.01)
    seen_at_warning = len(runs)
    while len(runs) < seen_at_warning + 8 and time.monotonic() < deadline:
        time.sleep(0.01)
    health = vesk.engine()
    vesk.shutdown(timeout=30.0)
    print(json.dumps({"runs": runs, "at_warning": seen_at_warning, "health": health}))
""")


def test_a_new_log_that_cannot_be_created_fails_the_compaction_not_the_engine(tmp_path, shim):
    # The four registrations write about 1.2 KB, the first second's runs
    # carry the log past 2000 bytes; the compaction then cannot create its
    # new log.
    data_dir = tmp_path / "data"
    env = dict(os.environ, LD_PRELOAD=str(shim), VESK_COMPACT_BYTES="2000", SHIM_FAIL_CREATE_PREFIX="vesk.aof",
               SHIM_FAIL_CREATE_WHEN=str(tmp_path / "armed"))
    done = subprocess.run([sys.executable, "-c", COMPACTING_CHILD, str(data_dir), str(tmp_path / "armed")], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert [line for line in done.stderr.splitlines() if line.startswith(("[vesk]", "WARNING", "CRITICAL"))] == [
        "WARNING vesk.engine automatic compaction failed (tried again in a minute at the earliest): "
        "log I/O error: No space left on device (os error 28)"]
    assert outcome["health"]["running"] is True
    assert len(outcome["runs"]) >= outcome["at_warning"] + 8  # timers went on firing after the failure
    # Nothing moved: the one log holds every run, and no stray file is left.
    assert not (data_dir / "vesk.aof.old").exists() and not (data_dir / "vesk.aof.tmp").exists()

    vesk.start(str(data_dir))
    try:
        recovered = {}
        for i in range(4):
            for entry in vesk.history(f"t{i}"):
                if entry["event"]["type"] == "RUN_SUCCEEDED":
                    recovered.setdefault(f"t{i}", []).append(entry["event"]["run_id"])
        statuses = {s["id"]: s["last_status"] for s in vesk.list()}
    finally:
        vesk.shutdown()
    seen = {}
    for name, run_id in outcome["runs"]:
        seen.setdefault(name, []).append(run_id)
    assert recovered == seen
    assert statuses == {f"t{i}": "OK" for i in range(4)}


STOPPED_CHILD = textwrap.dedent("""
    import sys
    import vesk

    vesk.schedule("first", fn=print, every="1h")
    vesk.start(sys.argv[1])
    try:
        vesk.schedule("second", fn=print, every="1h")
    except RuntimeError:
        pass
    print("stopped", flush=True)
    sys.stdin.read()  # the control channel stays open until the test closes our input
    vesk.shutdown(timeout=10.0)
""")


def test_the_vesk_command_says_a_failed_sync_stopped_the_engine(tmp_path, shim):
    # As above: the sync of "second" fails and the engine stops.
    env = dict(os.environ, LD_PRELOAD=str(shim), SHIM_FAIL_FDATASYNC_FROM="2")
    child = subprocess.Popen([sys.executable, "-c", STOPPED_CHILD, str(tmp_path)], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    vesk_command = str(pathlib.Path(sys.executable).with_name("vesk"))
    try:
        assert child.stdout.readline() == "stopped\n"
        for args in (["list"], ["status", "first"], ["pause", "first"]):
            done = subprocess.run([vesk_command, "--data-dir", str(tmp_path), *args], capture_output=True, text=True,
                                  timeout=60)
            assert (done.returncode, done.stdout, done.stderr) == (
                3, "", "vesk: the engine has stopped: log I/O error: Input/output error (os error 5)\n"), args
    finally:
        child.stdin.close()
        child.stdout.close()
        assert child.wait(timeout=30) == 0
