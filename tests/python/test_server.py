"""vesk-server end to end: the real `vesk.Client` and `vesk.Worker` against
one or two service processes on a private PostgreSQL."""

import datetime as dt
import json
import os
import signal
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

import pytest

import vesk
from postgres import Cluster, Replica, replicas, vesk_server
from test_tls import pki  # noqa: F401 - the certificates fixture

TOKEN = "s3cret-token-for-tests"
# Short leases and holds so that the tests do not wait for the defaults.
FAST = ("--min-lease", "0", "--max-lease", "1", "--poll-hold", "0.3")


@pytest.fixture
def token_file(tmp_path):
    path = tmp_path / "token"
    path.write_text(TOKEN + "\n")
    return path


@pytest.fixture
def replica(database, token_file):
    one = Replica(database, token_file, *FAST, "--log-level", "debug")
    yield one
    one.stop()


def sql(cluster, database_url, statement):
    return cluster.sql(statement, database=database_url.rsplit("/", 1)[1])


def make_due_now(cluster, database_url, timer):
    """Time passes: the timer's queued run falls due now."""
    sql(cluster, database_url,
        f"UPDATE vesk_runs SET due_at = clock_timestamp() WHERE timer_name = '{timer}' AND state = 'queued'")


def work_until(worker, predicate, limit=20.0):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, "the expected runs did not arrive"
        worker.run_once(2.0)


def events(client, name):
    return [entry["event"] for entry in client.history(name)]


# ---------------------------------------------------------------------------
# The command


def test_migrate_applies_each_version_once(database):
    again = vesk_server("migrate", "--database", database)
    assert (again.returncode, again.stdout) == (0, "the database is up to date\n")


@pytest.mark.parametrize(
    "args, env, expected",
    [
        (["--database", "{db}"], {}, "no token: give --token-file FILE or set VESK_SERVER_TOKEN"),
        (["--database", "{db}", "--token-file", "{empty}"], {}, "is empty"),
        (["--token-file", "{token}"], {}, "no database: give --database URL"),
        (["--database", "{db}", "--token-file", "{token}", "--listen", "nowhere"], {}, "--listen must be HOST:PORT"),
        (["--database", "{db}", "--token-file", "{token}", "--tls-cert", "x.pem"], {}, "--tls-cert and --tls-key go together"),
        (["--database", "{fresh}", "--token-file", "{token}"], {}, "run `vesk-server migrate` first"),
        (["--database", "postgresql://postgres@127.0.0.1:1/x", "--token-file", "{token}"], {},
         "cannot connect to the database"),
    ],
)
def test_serve_refuses_to_start(postgres_cluster, database, token_file, tmp_path, args, env, expected):
    empty = tmp_path / "empty"
    empty.write_text("\n")
    fields = {"db": database, "token": token_file, "empty": empty, "fresh": postgres_cluster.new_database()}
    environment = {k: v for k, v in os.environ.items() if not k.startswith("VESK_")} | env
    done = vesk_server(*[a.format(**fields) for a in args], env=environment)
    assert done.returncode == 1
    assert done.stderr.startswith("vesk-server: ") and expected in done.stderr
    assert done.stderr.count("\n") == 1


def test_help_names_every_option():
    done = vesk_server("--help")
    assert done.returncode == 0
    for option in ("--database", "--listen", "--token-file", "migrate", "--poll-hold", "--min-lease", "--tls-cert"):
        assert option in done.stdout


# ---------------------------------------------------------------------------
# Timers


def test_every_after_and_at_timers_fire_and_are_executed(replica):
    client = vesk.Client(replica.server, TOKEN)
    worker = vesk.Worker(replica.server, TOKEN)
    seen = []
    worker.task("job")(lambda payload: seen.append(payload["kind"]))
    at = (dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=1)).isoformat()
    client.schedule("rep", task="job", every="1s", payload={"kind": "every"})
    client.schedule("once", task="job", after="1s", payload={"kind": "after"})
    client.schedule("instant", task="job", at=at, payload={"kind": "at"})
    work_until(worker, lambda: Counter(seen)["every"] >= 2 and "after" in seen and "at" in seen)
    assert Counter(seen)["after"] == 1 and Counter(seen)["at"] == 1
    for name in ("once", "instant"):
        status = client.status(name)
        assert (status["state"], status["last_status"], status["next_run_at"]) == ("scheduled", "OK", None)
    assert client.status("rep")["next_run_at"] is not None
    kinds = [e["type"] for e in events(client, "once")]
    assert kinds == ["TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_SUCCEEDED"]


def test_cron_run_brings_its_next_occurrence(postgres_cluster, database, replica):
    client = vesk.Client(replica.server, TOKEN)
    first = client.schedule("nightly", task="job", cron="30 2 * * *", timezone="Europe/Paris")
    expected = vesk.cron_next("30 2 * * *", "Europe/Paris", count=2)
    assert first["next_run_at"] == expected[0].isoformat()

    worker = vesk.Worker(replica.server, TOKEN)
    ran = []
    worker.task("job")(ran.append)
    make_due_now(postgres_cluster, database, "nightly")
    assert worker.run_once(2.0)
    # The claim inserted the following occurrence: exactly one, at the next
    # 02:30 in Paris after the one that ran.
    assert client.status("nightly")["next_run_at"] == expected[1].isoformat()
    queued = sql(postgres_cluster, database, "SELECT count(*) FROM vesk_runs WHERE state = 'queued'")
    assert queued == "1"


def test_same_definition_changes_nothing_and_another_replaces_it(postgres_cluster, database, replica):
    client = vesk.Client(replica.server, TOKEN)
    client.schedule("t", task="job", every="1h", payload=[1])
    before = client.status("t")
    assert client.schedule("t", task="job", every="1h", payload=[1]) == before
    assert [e["type"] for e in events(client, "t")] == ["TIMER_CREATED"]

    replaced = client.schedule("t", task="other", every="2h", payload=[2])
    assert replaced["created_at"] == before["created_at"]
    assert (replaced["task"], replaced["schedule"], replaced["payload"]) == ("other", {"kind": "every", "seconds": 7200}, [2])
    assert [e["type"] for e in events(client, "t")] == ["TIMER_CREATED", "TIMER_UPDATED"]
    states = sql(postgres_cluster, database, "SELECT string_agg(state || ':' || task, ',' ORDER BY created_at) FROM vesk_runs")
    assert states == "superseded:job,queued:other"


def local_error(**kwargs):
    try:
        vesk.schedule("probe", fn=print, **kwargs)
    except (ValueError, TypeError, OverflowError) as error:
        return str(error)
    raise AssertionError(f"schedule() accepted {kwargs}")


@pytest.mark.parametrize(
    "arguments",
    [
        {},
        {"cron": "* * * * *", "every": "1s"},
        {"cron": "61 * * * *"},
        {"cron": "0 */5 * * * *"},
        {"every": "5"},
        {"every": "1.5h"},
        {"after": "-5m"},
        {"at": "tomorrow"},
        {"at": "2026-13-01T00:00:00Z"},
        {"cron": "* * * * *", "timezone": "europe/paris"},
        {"every": "1s", "timezone": "Mars/Olympus"},
    ],
)
def test_bad_definitions_get_the_local_texts(replica, arguments):
    client = vesk.Client(replica.server, TOKEN)
    with pytest.raises(RuntimeError) as refused:
        client.schedule("bad", task="job", **arguments)
    assert str(refused.value) == f"HTTP 400 from {replica.address}: {local_error(**arguments)}"
    assert client.list() == []


@pytest.mark.parametrize(
    "body, text",
    [
        ("[1, 2]", "the request body must be a JSON object"),
        ("{not json", "the request body is not JSON"),
        ('{"task": "job", "every": "1s"}', "name must be a non-empty string"),
        ('{"name": "a b", "task": "job", "every": "1s"}', "timer name cannot hold white space"),
        ('{"name": "a/b", "task": "job", "every": "1s"}', "timer name cannot hold"),
        ('{"name": "t", "every": "1s"}', "task must be a non-empty string"),
        # What the Client cannot send, other clients can: the local texts still.
        ('{"name": "t", "task": "job", "cron": 5}', local_error(cron=5)),
        ('{"name": "t", "task": "job", "every": "1s", "max_attempts": 1.5}', local_error(every="1s", max_attempts=1.5)),
        ('{"name": "t", "task": "job", "every": "1s", "max_attempts": -1}', local_error(every="1s", max_attempts=-1)),
        ('{"name": "t", "task": "job", "at": 17}', local_error(at=17)),
    ],
)
def test_bad_bodies_are_refused_with_400(replica, body, text):
    import urllib.request

    request = urllib.request.Request(replica.server + "/v1/timers", data=body.encode(), method="POST")
    request.add_header("Authorization", f"Bearer {TOKEN}")
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=10)
    assert refused.value.code == 400
    assert text in json.loads(refused.value.read())["error"]
    assert replica.get("/v1/timers", TOKEN) == (200, [])


@pytest.mark.parametrize("token", [None, "", "wrong", TOKEN + "x", TOKEN[:-1]])
def test_a_wrong_token_gets_401_and_changes_nothing(replica, token):
    body = {"name": "t", "task": "job", "every": "1s", "max_attempts": 3, "payload": None, "timezone": "UTC",
            "cron": None, "after": None, "at": None}
    assert replica.get("/v1/timers", token, body=body) == (401, {"error": "missing or wrong bearer token"})
    for path in ("/v1/timers", "/v1/workers/poll"):
        status, _ = replica.get(path, token, body={"tasks": ["job"], "worker_id": "w"} if "poll" in path else None)
        assert status == 401
    if token is not None:
        with pytest.raises(RuntimeError, match="HTTP 401 from .*: missing or wrong bearer token"):
            vesk.Client(replica.server, token).list()
    assert replica.get("/v1/timers", TOKEN) == (200, [])
    assert TOKEN not in replica.log.read_text()


def test_unknown_timers_runs_and_paths_are_404(replica):
    client = vesk.Client(replica.server, TOKEN)
    for call, text in [
        (lambda: client.status("nope"), "timer not found: nope"),
        (lambda: client.history("nope"), "timer not found: nope"),
    ]:
        with pytest.raises(RuntimeError, match=f"HTTP 404 from .*: {text}"):
            call()
    status, body = replica.get("/v1/runs/run_missing/succeed", TOKEN, body={"fencing_token": 1, "worker_id": "w"})
    assert (status, body) == (404, {"error": "run not found: run_missing"})
    status, body = replica.get("/v1/nothing", TOKEN)
    assert status == 404 and "no such endpoint" in body["error"]


# ---------------------------------------------------------------------------
# Runs


def test_a_poll_gets_the_earliest_due_run_of_its_tasks(postgres_cluster, database, replica):
    client = vesk.Client(replica.server, TOKEN)
    for name, task in [("a", "x"), ("b", "y"), ("c", "z")]:
        client.schedule(name, task=task, at="2099-01-01T00:00:00Z", payload=name)
    # b fell due first, then a; c (another task) earlier than both.
    for name, ago in [("c", 30), ("b", 20), ("a", 10)]:
        sql(postgres_cluster, database,
            f"UPDATE vesk_runs SET due_at = clock_timestamp() - interval '{ago} s' WHERE timer_name = '{name}'")
    poll = {"tasks": ["x", "y", "x"], "worker_id": "w"}
    handed = [replica.get("/v1/workers/poll", TOKEN, body=poll)[1] for _ in range(3)]
    assert [run and run["payload"] for run in handed] == ["b", "a", None]
    assert replica.get("/v1/workers/poll", TOKEN, body={"tasks": [], "worker_id": "w"}) == (200, None)


@pytest.mark.parametrize("replica_count", [1, 2])
def test_each_run_goes_to_exactly_one_of_eight_workers(database, token_file, replica_count):
    runs = 120
    with replicas(database, token_file, replica_count, *FAST) as servers:
        client = vesk.Client(servers[0].server, TOKEN)
        for i in range(runs):
            client.schedule(f"t{i}", task="job", after="0s", payload=i)
        executed = []
        lock = threading.Lock()

        def work(index):
            worker = vesk.Worker(servers[index % len(servers)].server, TOKEN, worker_id=f"w{index}")

            @worker.task("job")
            def job(payload):
                with lock:
                    executed.append(payload)

            idle = 0
            while idle < 2:
                idle = 0 if worker.run_once(5.0) else idle + 1

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert sorted(executed) == list(range(runs))


def test_a_failing_task_is_retried_with_backoff_then_dead(postgres_cluster, database, replica):
    client = vesk.Client(replica.server, TOKEN)
    client.schedule("flaky", task="job", after="0s", max_attempts=2)
    worker = vesk.Worker(replica.server, TOKEN)

    @worker.task("job")
    def job(payload):
        raise ValueError("boom")

    assert worker.run_once(2.0)
    status = client.status("flaky")
    assert (status["state"], status["last_status"]) == ("retrying", "FAILED: ValueError: boom")
    failed, retrying = events(client, "flaky")[-2:]
    assert (failed["type"], failed["error"], failed["attempt"]) == ("RUN_FAILED", "ValueError: boom", 1)
    assert (retrying["type"], retrying["attempt"]) == ("RUN_RETRYING", 2)
    delay = dt.datetime.fromisoformat(retrying["next_retry_at"]) - dt.datetime.fromisoformat(failed["finished_at"])
    assert dt.timedelta(seconds=30) <= delay < dt.timedelta(seconds=30.1)
    assert not worker.run_once(0.5)  # not due yet

    make_due_now(postgres_cluster, database, "flaky")
    assert worker.run_once(2.0)
    status = client.status("flaky")
    assert (status["state"], status["last_status"], status["retries_last_7d"]) == ("dead", "DEAD", 1)
    assert [e["type"] for e in events(client, "flaky")][-3:] == ["RUN_STARTED", "RUN_FAILED", "RUN_DEAD"]
    make_due_now(postgres_cluster, database, "flaky")
    assert not worker.run_once(0.5)


WORKER_THAT_HANGS = """
import sys, time, vesk
worker = vesk.Worker(sys.argv[1], sys.argv[2], worker_id="doomed")
@worker.task("job")
def job(payload):
    print("started", flush=True)
    time.sleep(3600)
worker.run_once(10.0)
"""


def test_a_killed_workers_run_is_handed_out_again_and_its_late_report_refused(replica):
    client = vesk.Client(replica.server, TOKEN)
    client.schedule("slow", task="job", after="0s", payload="p")
    with subprocess.Popen([sys.executable, "-c", WORKER_THAT_HANGS, replica.server, TOKEN],
                          stdout=subprocess.PIPE, text=True) as doomed:
        assert doomed.stdout.readline() == "started\n"
        doomed.send_signal(signal.SIGKILL)
    first = [e for e in events(client, "slow") if e["type"] == "RUN_STARTED"][0]

    rescuer = vesk.Worker(replica.server, TOKEN, worker_id="rescuer")
    got = []
    rescuer.task("job")(got.append)
    work_until(rescuer, lambda: got)  # after the one-second lease
    started = [e for e in events(client, "slow") if e["type"] == "RUN_STARTED"]
    assert [e["worker_id"] for e in started] == ["doomed", "rescuer"]
    assert started[1]["fencing_token"] > first["fencing_token"] and started[1]["attempt"] == 2
    kinds = [e["type"] for e in events(client, "slow")]
    assert kinds == ["TIMER_CREATED", "RUN_DUE", "RUN_STARTED", "RUN_FAILED", "RUN_RETRYING", "RUN_STARTED",
                     "RUN_SUCCEEDED"]

    path = f"/v1/runs/{first['run_id']}/succeed"
    late = replica.get(path, TOKEN, body={"fencing_token": first["fencing_token"], "worker_id": "doomed"})
    assert late == (409, {"error": "stale fencing token"})
    fresh = {"fencing_token": started[1]["fencing_token"], "worker_id": "rescuer"}
    assert replica.get(path, TOKEN, body=fresh)[0] == 200  # the same report again
    assert replica.get(path.replace("succeed", "fail"), TOKEN, body=fresh | {"error": "x"}) == (
        409, {"error": "stale fencing token"})
    assert client.status("slow")["last_status"] == "OK"


def test_a_run_made_due_in_one_replica_wakes_a_poll_waiting_in_the_other(database, token_file):
    # The hold outlasts the worker's limit: only the announcement from the
    # other replica can answer the poll in time.
    with replicas(database, token_file, 2, "--poll-hold", "30") as (a, b):
        worker = vesk.Worker(b.server, TOKEN, worker_id="w")
        executed = []
        worker.task("job")(executed.append)
        answers = []
        polling = threading.Thread(target=lambda: answers.append(worker.run_once(15.0)))
        polling.start()
        time.sleep(0.5)  # the poll waits in replica b
        vesk.Client(a.server, TOKEN).schedule("t", task="job", after="0s", payload="from a")
        polling.join()
    assert answers == [True] and executed == ["from a"]


def test_the_replicas_carry_on_after_the_database_restarts(token_file):
    cluster = Cluster()
    try:
        url = cluster.new_database()
        assert vesk_server("migrate", "--database", url).returncode == 0
        with replicas(url, token_file, 2, "--poll-hold", "30", "--min-lease", "0", "--max-lease", "1") as (a, b):
            client = vesk.Client(a.server, TOKEN)
            # While the database is away, requests say so (503), not that
            # the service failed.
            cluster.pause()
            for path, body in [("/v1/workers/register", {"worker_id": "probe", "tasks": [], "lease_seconds": 30}),
                               ("/v1/workers/poll", {"worker_id": "probe2", "tasks": ["job"]}),
                               ("/v1/timers", {"name": "x", "task": "job", "after": "1s"})]:
                status, answer = b.get(path, TOKEN, body=body)
                assert status == 503 and answer["error"].startswith("database unavailable: "), (path, answer)
            cluster.resume()
            # Pooled connections that died with the server are found out
            # and replaced; the first requests may fail while that happens.
            deadline = time.monotonic() + 20
            while True:
                try:
                    client.schedule("lost", task="job", after="0s")
                    break
                except RuntimeError:
                    assert time.monotonic() < deadline, "the service did not come back"
                    time.sleep(0.2)
            # A run claimed and never reported is reaped and handed out again.
            dead_end = b.get("/v1/workers/poll", TOKEN, body={"tasks": ["job"], "worker_id": "gone"})
            assert dead_end[0] == 200 and dead_end[1]["task"] == "job"
            worker = vesk.Worker(b.server, TOKEN, worker_id="w")
            worker.task("job")(lambda payload: None)
            assert worker.run_once(15.0)
            # The replicas listen again and hear each other's hellos (each
            # second): a run made due in one wakes a poll waiting in the
            # other, before the worker's limit.
            time.sleep(2)
            answers = []
            polling = threading.Thread(target=lambda: answers.append(worker.run_once(15.0)))
            polling.start()
            time.sleep(0.5)
            client.schedule("after", task="job", after="0s")
            polling.join()
            assert answers == [True]
            assert client.status("lost")["last_status"] == "OK" and client.status("after")["last_status"] == "OK"
    finally:
        cluster.stop()


def test_a_replica_killed_mid_poll_loses_nothing(database, token_file):
    with replicas(database, token_file, 2, "--min-lease", "0", "--max-lease", "1", "--poll-hold", "5") as (a, b):
        worker = vesk.Worker(a.server, TOKEN, worker_id="w")
        worker.task("job")(lambda payload: None)
        polling = threading.Thread(target=lambda: pytest.raises(RuntimeError, worker.run_once, 10.0))
        polling.start()
        time.sleep(0.5)  # the poll waits in replica a
        a.kill()
        polling.join()
        client = vesk.Client(b.server, TOKEN)
        client.schedule("t", task="job", after="0s")
        # A run claimed for a poll whose answer died with its replica: the
        # lease runs out and it is handed out again.
        dead_end = b.get("/v1/workers/poll", TOKEN, body={"tasks": ["job"], "worker_id": "lost"})
        assert dead_end[0] == 200 and dead_end[1]["task"] == "job"
        survivor = vesk.Worker(b.server, TOKEN, worker_id="w2")
        survivor.task("job")(lambda payload: None)
        work_until(survivor, lambda: client.status("t")["last_status"] == "OK")


def test_sigterm_answers_open_polls_with_null_and_exits(database, token_file):
    one = Replica(database, token_file, "--poll-hold", "20")
    worker = vesk.Worker(one.server, TOKEN)
    worker.task("job")(print)
    answers = []
    polling = threading.Thread(target=lambda: answers.append(worker.run_once(30.0)))
    polling.start()
    time.sleep(0.5)
    started = time.monotonic()
    one.process.send_signal(signal.SIGTERM)
    polling.join()
    assert answers == [False]
    assert one.stop() in (0, -signal.SIGTERM)
    assert time.monotonic() - started < 10


def test_https_keeps_the_token_off_the_wire(database, token_file, pki):
    one = Replica(database, token_file, *FAST, tls=(pki / "server.pem", pki / "server.key", pki / "ca.pem"))
    try:
        client = vesk.Client(one.server, TOKEN, ca_file=str(pki / "ca.pem"))
        client.schedule("t", task="job", after="0s", payload="over tls")
        worker = vesk.Worker(one.server, TOKEN, ca_file=str(pki / "ca.pem"))
        got = []
        worker.task("job")(got.append)
        work_until(worker, lambda: got)
        assert got == ["over tls"] and client.status("t")["last_status"] == "OK"
        # Plain HTTP to the TLS port gets no answer; an untrusted chain is refused.
        with pytest.raises(RuntimeError):
            vesk.Client(f"http://{one.address}", TOKEN).list()
        with pytest.raises(RuntimeError, match="certificate verify failed"):
            vesk.Client(one.server, TOKEN, ca_file=str(pki / "stranger_ca.pem")).list()
    finally:
        one.stop()
