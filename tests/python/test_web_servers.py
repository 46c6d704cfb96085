"""A web application whose module schedules timers and starts vesk with
standby=True, served by several worker processes of a real server: one
worker owns the data directory, every worker can read and steer it, and a
killed owner is replaced by a standby that makes up the interrupted run."""

import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import textwrap
import time
import urllib.request

import pytest

import polling

DEADLINE_S = 30.0

# Each call of the timer appends "<pid> <run id>" to calls; each worker
# writes its role to roles/<pid> once it has started vesk.
APP = textwrap.dedent("""
    import json, os, pathlib, time
    import vesk

    here = pathlib.Path(os.environ["VESK_TEST_DIR"])

    def tick(run):
        with (here / "calls").open("a") as out:
            out.write(f"{os.getpid()} {run['run_id']}\\n")
        time.sleep(0.5)

    vesk.schedule("tick", fn=tick, every="1s", catch_up=True)
    vesk.start(str(here / "data"), standby=True)
    (here / "roles").mkdir(exist_ok=True)
    (here / "roles" / str(os.getpid())).write_text(vesk.engine()["role"])

    def answer(path):
        if path == "/pause":
            return vesk.pause("tick")
        if path == "/resume":
            return vesk.resume("tick")
        return vesk.status("tick")

    def app(environ, start_response):
        body = json.dumps({"pid": os.getpid(), "status": answer(environ["PATH_INFO"])}).encode()
        start_response("200 OK", [("Content-Type", "application/json")])
        return [body]

    async def asgi(scope, receive, send):
        if scope["type"] != "http":
            return
        body = json.dumps({"pid": os.getpid(), "status": answer(scope["path"])}).encode()
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body", "body": body})
""")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what):
    return polling.wait_for(predicate, what, deadline_s=DEADLINE_S, pause_s=0.05)


def get(port, path="/status"):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as reply:
        return json.loads(reply.read())


def roles(here):
    found = {}
    for path in (here / "roles").glob("*"):
        if path.read_text():
            found[int(path.name)] = path.read_text()
    return found


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def calls(here):
    path = here / "calls"
    return [line.split() for line in path.read_text().splitlines()] if path.exists() else []


@pytest.fixture
def serve(tmp_path):
    (tmp_path / "webapp.py").write_text(APP)
    servers = []

    def start(command, workers):
        port = free_port()
        env = dict(os.environ, VESK_TEST_DIR=str(tmp_path), PYTHONPATH=str(tmp_path))
        server = subprocess.Popen([sys.executable, "-m", *command(port)], cwd=tmp_path, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        servers.append(server)
        wait_for(lambda: len([p for p in roles(tmp_path) if alive(p)]) == workers or server.poll() is not None,
                 "every worker to start vesk")
        assert server.poll() is None, server.stderr.read().decode()
        wait_for(lambda: _answers(port), "the server to answer")
        return port

    yield start, tmp_path
    for server in servers:
        os.killpg(server.pid, signal.SIGTERM)
        try:
            server.wait(timeout=DEADLINE_S)
        except subprocess.TimeoutExpired:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()
        server.stderr.close()


def _answers(port):
    try:
        return get(port)
    except OSError:
        return None


def gunicorn(port):
    return ["gunicorn", "-w", "3", "-b", f"127.0.0.1:{port}", "--graceful-timeout", "5", "webapp:app"]


def uvicorn(port):
    return ["uvicorn", "--workers", "2", "--host", "127.0.0.1", "--port", str(port), "webapp:asgi"]


def test_gunicorn_workers_share_one_schedule(serve):
    start, here = serve
    port = start(gunicorn, workers=3)
    live = {pid: role for pid, role in roles(here).items() if alive(pid)}
    assert sorted(live.values()) == ["owner", "standby", "standby"]
    owner = next(pid for pid, role in live.items() if role == "owner")

    # Any worker answers with the owner's status, and can steer it.
    answers = [get(port) for _ in range(12)]
    assert all(a["status"]["id"] == "tick" for a in answers)
    assert get(port, "/pause")["status"]["state"] == "paused"
    assert all(get(port)["status"]["state"] == "paused" for _ in range(6))
    assert get(port, "/resume")["status"]["state"] != "paused"

    # The owning worker dies inside a run: gunicorn starts a new worker, a
    # standby takes over and makes up the interrupted run, once.
    # A call has just begun (it lasts half a second) when the owner is killed.
    before = len(calls(here))
    wait_for(lambda: len(calls(here)) > before, "a run of the owner")
    os.kill(owner, signal.SIGKILL)
    killed_at = len(calls(here))
    interrupted = calls(here)[-1][1]
    wait_for(lambda: any(pid != str(owner) for pid, _ in calls(here)[killed_at:]), "a standby to take over")
    time.sleep(2.5)
    later = calls(here)[killed_at:]
    assert len({pid for pid, _ in later}) == 1  # one owner fires from now on
    # The interrupted run is made up once, first; nothing else runs twice.
    assert later[0][1] == interrupted
    every = [run for _, run in calls(here)]
    assert {run for run in every if every.count(run) > 1} == {interrupted}
    assert every.count(interrupted) == 2
    assert get(port)["status"]["id"] == "tick"


def test_uvicorn_workers_share_one_schedule(serve):
    start, here = serve
    port = start(uvicorn, workers=2)
    live = {pid: role for pid, role in roles(here).items() if alive(pid)}
    assert sorted(live.values()) == ["owner", "standby"]
    assert all(get(port)["status"]["id"] == "tick" for _ in range(6))
    wait_for(lambda: calls(here), "the timer's first run")
    callers = {pid for pid, _ in calls(here)}
    assert callers == {str(pid) for pid, role in live.items() if role == "owner"}
