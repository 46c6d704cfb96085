"""A private PostgreSQL cluster and `vesk-server` processes for the service
tests and benchmarks.

The cluster is made with initdb on a temporary directory and started with
pg_ctl on a free loopback port (as the unprivileged user "postgres" when we
are root, since the server refuses to run as root), and removed at the end.
Nothing here is a stand-in: it is the PostgreSQL of the machine.
"""

from __future__ import annotations

import contextlib
import glob
import itertools
import json
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from collections.abc import Iterator
from pathlib import Path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _postgres_bin() -> Path:
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(Path(p).parts[-3]))
    if found:
        return Path(found[-1]).parent
    initdb = shutil.which("initdb")
    if initdb:
        return Path(initdb).parent
    raise RuntimeError("PostgreSQL is not installed (no initdb): install Debian's postgresql package")


class Cluster:
    """A running private cluster; `url(db)` is how to reach a database."""

    def __init__(self, fast: bool = True) -> None:
        self.bin = _postgres_bin()
        self.dir = Path(tempfile.mkdtemp(prefix="vesk-pg-"))
        self.data = self.dir / "data"
        self.port = free_port()
        self._as_user: list[str] = []
        if os.getuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(self.dir, user.pw_uid, user.pw_gid)
            self._as_user = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]
        self._run("initdb", "-D", str(self.data), "-U", "postgres", "-A", "trust", "-E", "UTF8", "--no-sync")
        options = [f"-p {self.port}", f"-k {self.dir}", "-c listen_addresses=127.0.0.1", "-c max_connections=200"]
        if fast:
            # Tests need no durability from the disk; benchmarks keep it.
            options += ["-c fsync=off", "-c synchronous_commit=off", "-c full_page_writes=off"]
        self._options = " ".join(options)
        self._pg_ctl("start")
        self._names = itertools.count(1)

    def _pg_ctl(self, action: str) -> None:
        self._run("pg_ctl", "-D", str(self.data), "-l", str(self.dir / "log"), "-w", "-t", "60",
                  "-o", self._options, "-m", "fast", action)

    def pause(self) -> None:
        """Stops the server (every connection to it ends) until `resume`,
        which starts it again on the same port."""
        self._pg_ctl("stop")

    def resume(self) -> None:
        self._pg_ctl("start")

    def _run(self, tool: str, *args: str) -> None:
        result = subprocess.run([*self._as_user, str(self.bin / tool), *args], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"{tool} failed: {result.stdout}{result.stderr}")

    def url(self, database: str = "postgres") -> str:
        return f"postgresql://postgres@127.0.0.1:{self.port}/{database}"

    def socket_url(self, database: str = "postgres") -> str:
        """The URL of the database over the cluster's Unix socket."""
        return f"postgresql://postgres@/{database}?host={self.dir}&port={self.port}"

    def sql(self, statement: str, database: str = "postgres") -> str:
        result = subprocess.run(
            [str(self.bin / "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", self.url(database),
             "-c", statement],
            capture_output=True, text=True,
        )
        if result.returncode != 0:
            raise RuntimeError(f"psql failed: {result.stderr}")
        return result.stdout.strip()

    def new_database(self) -> str:
        """A fresh, empty database; its URL."""
        name = f"vesk_{os.getpid()}_{next(self._names)}"
        self.sql(f"CREATE DATABASE {name}")
        return self.url(name)

    def stop(self) -> None:
        with contextlib.suppress(RuntimeError):
            self._run("pg_ctl", "-D", str(self.data), "-m", "immediate", "-w", "stop")
        shutil.rmtree(self.dir, ignore_errors=True)


def vesk_server(*args: str, env: dict[str, str] | None = None, **kwargs) -> subprocess.CompletedProcess[str]:
    """Runs `vesk-server` to its end."""
    return subprocess.run([sys.executable, "-m", "vesk_server", *args], capture_output=True, text=True,
                          env=env, timeout=60, **kwargs)


class Replica:
    """One `vesk-server` process serving `database` on a loopback port."""

    def __init__(self, database: str, token_file: Path, *extra: str, log: Path | None = None,
                 tls: tuple[Path, Path, Path] | None = None) -> None:
        """`tls`: the certificate, key and CA file to serve HTTPS with."""
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.server = f"{'https' if tls else 'http'}://{self.address}"
        self._context = None
        if tls:
            extra = (*extra, "--tls-cert", str(tls[0]), "--tls-key", str(tls[1]))
            self._context = ssl.create_default_context(cafile=str(tls[2]))
        self._own_log = log is None
        self.log = log or Path(tempfile.mkstemp(prefix="vesk-server-", suffix=".log")[1])
        self._log_file = open(self.log, "w")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "vesk_server", "--database", database, "--token-file", str(token_file),
             "--listen", self.address, *extra],
            stdout=self._log_file, stderr=subprocess.STDOUT,
        )
        self.wait_healthy()

    def get(self, path: str, token: str | None = None, body: object = None, method: str | None = None,
            timeout: float = 10) -> tuple[int, object]:
        """A request with Python's own HTTP client: status and JSON body."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.server + path, data=data, method=method)
        if token is not None:
            request.add_header("Authorization", f"Bearer {token}")
        request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=timeout, context=self._context) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as failure:
            return failure.code, json.loads(failure.read())

    def wait_healthy(self, limit: float = 30) -> None:
        deadline = time.monotonic() + limit
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"vesk-server exited with {self.process.returncode}: {self.log.read_text()}")
            with contextlib.suppress(OSError):
                status, _ = self.get("/healthz", timeout=2)
                if status == 200:
                    return
            if time.monotonic() > deadline:
                raise RuntimeError(f"vesk-server did not come up: {self.log.read_text()}")
            time.sleep(0.05)

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(10)

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()
        self._log_file.close()
        if self._own_log:
            self.log.unlink(missing_ok=True)
        return self.process.returncode


@contextlib.contextmanager
def replicas(database: str, token_file: Path, count: int, *extra: str) -> Iterator[list[Replica]]:
    started: list[Replica] = []
    try:
        for _ in range(count):
            started.append(Replica(database, token_file, *extra))
        yield started
    finally:
        for replica in started:
            replica.stop()
