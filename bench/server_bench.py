"""vesk-server under load: the load generator (vesk.Worker threads in worker
processes), the service and PostgreSQL all on this machine.

    python bench/server_bench.py throughput [--workers 32] [--seconds 20] [--replicas 2]
                                 (any scenario: [--pool-size 8] [--database-via tcp|unix])
    python bench/server_bench.py pickup     [--workers 8] [--runs 300]
    python bench/server_bench.py timers     [--timers 1000] [--seconds 30] [--workers 32]

throughput  `every 0s` timers (twice as many as workers): each success makes
            the next run due at once, so every run is created, claimed,
            executed (a no-op) and reported over HTTP. Runs/s in the window.
pickup      idle workers wait in their polls; `at` timers fall due one by
            one (every 50 ms); the delay from each due instant to its claim.
timers      1,000 timers of `every 1s`; the delay from each run's due
            instant to its claim, over the window after the first 5 s.

Delays are read from the database (vesk_runs: leased_at - due_at), so they
are the service's own instants, not a client's view. The cluster keeps
fsync on (durable commits), unlike the tests' cluster.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import vesk  # noqa: E402
from postgres import Cluster, replicas, vesk_server  # noqa: E402

TOKEN = "bench-token"

WORKER_PROCESS = """
import sys, threading, time, vesk
servers, threads, until = sys.argv[1].split(","), int(sys.argv[2]), float(sys.argv[3])
offset = int(sys.argv[4])
def loop(index):
    worker = vesk.Worker(servers[index % len(servers)], sys.argv[5], worker_id=f"bench{offset + index}")
    worker.task("noop")(lambda payload: None)
    while time.time() < until:
        try:
            worker.run_once(10.0)
        except RuntimeError as error:
            print("worker:", error, file=sys.stderr)
            time.sleep(0.1)
pool = [threading.Thread(target=loop, args=(i,)) for i in range(threads)]
for t in pool: t.start()
for t in pool: t.join()
"""


def db_name(url: str) -> str:
    return urllib.parse.urlsplit(url).path.lstrip("/")


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def start_workers(servers: list[str], count: int, until: float, processes: int = 2) -> list[subprocess.Popen]:
    per = [count // processes + (1 if i < count % processes else 0) for i in range(processes)]
    started, offset = [], 0
    for threads in per:
        if threads:
            started.append(subprocess.Popen(
                [sys.executable, "-c", WORKER_PROCESS, ",".join(servers), str(threads), str(until), str(offset), TOKEN]))
            offset += threads
    return started


def delays_ms(cluster: Cluster, database: str, since: dt.datetime) -> list[float]:
    rows = cluster.sql(
        "SELECT extract(epoch FROM leased_at - due_at) * 1000 FROM vesk_runs"
        f" WHERE attempt = 1 AND leased_at IS NOT NULL AND due_at >= '{since.isoformat()}'",
        database=db_name(database),
    )
    return [float(line) for line in rows.split()]


def report_delays(label: str, values: list[float]) -> None:
    print(f"{label}: {len(values)} runs; delay from due to claim: p50 {percentile(values, 0.5):.2f} ms, "
          f"p90 {percentile(values, 0.9):.2f} ms, p99 {percentile(values, 0.99):.2f} ms, max {max(values):.2f} ms")


def cpu_seconds(groups: dict[str, set[int]]) -> dict[str, float]:
    """CPU time (user and system) used so far by each group of processes:
    the named pids, and "PostgreSQL" for every postgres process."""
    used = dict.fromkeys([*groups, "PostgreSQL"], 0.0)
    tick = os.sysconf("SC_CLK_TCK")
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        seconds = (int(fields[11]) + int(fields[12])) / tick
        pid = int(entry.name)
        group = next((g for g, pids in groups.items() if pid in pids), "PostgreSQL" if name == "postgres" else None)
        if group is not None:
            used[group] += seconds
    return used


def machine() -> str:
    cpus = os.cpu_count()
    model = ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpus} CPUs, {model}"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["throughput", "pickup", "timers"])
    parser.add_argument("--workers", type=int)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--replicas", type=int, default=2)
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--timers", type=int, default=1000)
    parser.add_argument("--pool-size", type=int, default=8, help="database connections per replica")
    parser.add_argument("--database-via", choices=["tcp", "unix"], default="tcp",
                        help="how the service reaches PostgreSQL: loopback TCP or the Unix socket")
    args = parser.parse_args()
    print(f"machine: {machine()}; service replicas: {args.replicas} ({args.pool_size} database connections each,"
          f" over {args.database_via})")

    cluster = Cluster(fast=False)
    token_file = Path(tempfile.mkstemp()[1])
    token_file.write_text(TOKEN)
    try:
        database = cluster.new_database()
        if args.database_via == "unix":
            database = cluster.socket_url(db_name(database))
        vesk_server("migrate", "--database", database)
        with replicas(database, token_file, args.replicas, "--pool-size", str(args.pool_size)) as servers:
            addresses = [s.server for s in servers]
            client = vesk.Client(addresses[0], TOKEN)
            args.service_pids = {s.process.pid for s in servers}
            {"throughput": throughput, "pickup": pickup, "timers": timers}[args.scenario](
                cluster, database, client, addresses, args)
    finally:
        cluster.stop()
        token_file.unlink()


def throughput(cluster, database, client, servers, args) -> None:
    workers = args.workers or 32
    for i in range(2 * workers):
        client.schedule(f"spin{i}", task="noop", every="0s")
    warmup = 3.0
    until = time.time() + warmup + args.seconds
    procs = start_workers(servers, workers, until)
    time.sleep(warmup)
    count = "SELECT count(*) FROM vesk_runs WHERE state = 'succeeded'"
    db = db_name(database)
    groups = {"service": args.service_pids, "workers": {p.pid for p in procs}}
    first, started, cpu_before = int(cluster.sql(count, database=db)), time.monotonic(), cpu_seconds(groups)
    time.sleep(args.seconds)
    last, elapsed, cpu_after = int(cluster.sql(count, database=db)), time.monotonic() - started, cpu_seconds(groups)
    for p in procs:
        p.wait()
    runs = last - first
    print(f"throughput: {workers} workers, {runs} runs succeeded in {elapsed:.1f} s = "
          f"{runs / elapsed:.0f} runs/s (each: created, claimed, executed, reported)")
    # Less at the mercy of the machine's other tenants than runs/s: what
    # each run cost each party in CPU time.
    print("CPU per run: " + ", ".join(
        f"{group} {(cpu_after[group] - cpu_before[group]) * 1000 / max(runs, 1):.3f} ms" for group in cpu_after))


def pickup(cluster, database, client, servers, args) -> None:
    workers = args.workers or 8
    spacing = 0.05
    start = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=3)
    for i in range(args.runs):
        client.schedule(f"at{i}", task="noop", at=(start + dt.timedelta(seconds=i * spacing)).isoformat())
    procs = start_workers(servers, workers, time.time() + 3 + args.runs * spacing + 2)
    for p in procs:
        p.wait()
    report_delays(f"pickup ({workers} waiting workers)", delays_ms(cluster, database, start))


def timers(cluster, database, client, servers, args) -> None:
    workers = args.workers or 32
    for i in range(args.timers):
        client.schedule(f"tick{i}", task="noop", every="1s")
    begin = dt.datetime.now(dt.timezone.utc)
    procs = start_workers(servers, workers, time.time() + args.seconds)
    for p in procs:
        p.wait()
    settled = begin + dt.timedelta(seconds=5)
    report_delays(f"{args.timers} timers of 1 s, {workers} workers, after the first 5 s",
                  delays_ms(cluster, database, settled))


if __name__ == "__main__":
    main()
