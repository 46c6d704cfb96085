"""The HTTP interface of the service: the endpoints `vesk.Client` and
`vesk.Worker` call, behind a bearer token, and /healthz."""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import json
import logging
import time
import uuid
from dataclasses import dataclass, field
from typing import Any

import asyncpg
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from . import store
from .batching import Batcher
from .definitions import BadRequest, parse_creation
from .waiting import Waiting

log = logging.getLogger("vesk_server")
requests_log = logging.getLogger("vesk_server.requests")

# The lease a worker gets when it never registered here.
DEFAULT_LEASE_SECONDS = 30
# History entries answered when the request names no limit.
DEFAULT_HISTORY_LIMIT = 1000
# How often each replica looks for runs whose lease ran out.
REAP_INTERVAL_SECONDS = 0.5
# A worker's registration is written again at most this often when unchanged.
REGISTRATION_REFRESH_SECONDS = 30.0
# Replicas tell each other of runs made due on this channel.
NOTIFY_CHANNEL = "vesk_runs"
# PostgreSQL takes notification payloads below 8000 bytes.
NOTIFY_PAYLOAD_BYTES = 7000
# Each replica says it is there this often on the channel; one not heard from
# for PEER_SILENCE_SECONDS is taken to be gone.
HELLO_INTERVAL_SECONDS = 1.0
PEER_SILENCE_SECONDS = 5.0
# How often a replica checks that its LISTEN connection still stands.
LISTEN_CHECK_SECONDS = 1.0
# Claims and success reports go to the database in batches (see batching):
# at most this many statements of each kind at a time, each for at most
# BATCH_LARGEST requests. One at a time made the largest batches and the
# most runs/s (with 32 workers on 2 cores: about 1.3 times those of two at a
# time, and 2 times those of four).
BATCH_SLOTS = 1
BATCH_LARGEST = 64
# The service's statements are prepared once per connection and run with
# values whose plan does not depend on them (keys, a worker's tasks, a
# lease). Left to choose, PostgreSQL planned the big claim and report
# statements again at every execution, a third of its time under load; a
# generic plan is made once per connection and kept. Set once a connection
# is open rather than in its start-up packet, which connection poolers such
# as PgBouncer refuse to pass on.
CONNECTION_SETUP = "SET plan_cache_mode = force_generic_plan"


@dataclass
class Settings:
    database: str
    token: str = field(repr=False)
    poll_hold: float = 2.0
    min_lease: float = 300.0
    max_lease: float | None = None
    pool_size: int = 16


# What a request meets when the database is away (a restart, a lost
# connection): answered 503, not as a failure of the service.
DATABASE_DOWN = (OSError, asyncpg.PostgresConnectionError, asyncpg.InterfaceError)


def error(status: int, text: str) -> JSONResponse:
    return JSONResponse({"error": text}, status_code=status)


def unavailable(problem: Exception) -> str:
    return f"database unavailable: {problem}"


async def _set_up(conn: asyncpg.Connection) -> None:
    await conn.execute(CONNECTION_SETUP)


async def _leave_clean(conn: asyncpg.Connection) -> None:
    """What a connection needs when it goes back to the pool. The service
    keeps no session state on pooled connections (no LISTEN, no advisory
    locks, no settings), so asyncpg's full reset, one more round trip per
    use, is not needed; only a transaction left open is ended."""
    if conn.is_in_transaction():
        await conn.execute("ROLLBACK")


class Service:
    """What one replica holds while it runs."""

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        self.token = settings.token.encode("utf-8")
        self.pool: asyncpg.Pool | None = None
        self.waiting = Waiting()
        self.registrations: dict[str, tuple[tuple[str, ...], int, float]] = {}
        self._background: list[asyncio.Task[None]] = []
        self._listener: asyncpg.Connection | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self.replica_id = uuid.uuid4().hex
        self._outbox: dict[str, float] = {}  # task -> earliest due, not yet told to the others
        self._sending = False
        self._errands: set[asyncio.Task[None]] = set()  # short tasks, kept until they end
        self._peers: dict[str, float] = {}  # other replica -> when last heard (monotonic)
        # Polls of the same tasks claim together; successes are reported together.
        self.claims: Batcher[tuple[str, float], store.Claim] = Batcher(self._claim, BATCH_SLOTS, BATCH_LARGEST)
        self.successes: Batcher[tuple[str, int, str], list[store.Due] | None] = Batcher(
            self._succeed, BATCH_SLOTS, BATCH_LARGEST)

    # -- lifecycle ------------------------------------------------------

    async def open(self) -> None:
        self._loop = asyncio.get_running_loop()
        self.pool = await asyncpg.create_pool(
            self.settings.database, min_size=2, max_size=self.settings.pool_size, reset=_leave_clean,
            init=_set_up,
        )
        self.waiting.start()
        await self._listen()
        for interval, step, failure in [
            (REAP_INTERVAL_SECONDS, self._reap, "cannot reap expired leases"),
            (HELLO_INTERVAL_SECONDS, self._hello, "cannot say hello to the other replicas"),
            (LISTEN_CHECK_SECONDS, self._listen_again, "cannot listen for due runs"),
        ]:
            self._background.append(asyncio.create_task(self._every(interval, step, failure)))

    def stop_polls_soon(self) -> None:
        """From a signal handler: open polls answer null, new ones at once."""
        loop = self._loop
        if loop is not None and not loop.is_closed():
            loop.call_soon_threadsafe(lambda: self._spawn(self.waiting.close()))

    async def close(self) -> None:
        await self.waiting.close()
        for task in self._background:
            task.cancel()
        for task in self._background:
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await task
        if self._listener is not None:
            with contextlib.suppress(Exception):
                await self._listener.close(timeout=2)
        if self.pool is not None:
            # Waits for the transactions under way to end.
            await self.pool.close()

    async def _listen(self) -> None:
        conn = await asyncpg.connect(self.settings.database)
        await conn.add_listener(NOTIFY_CHANNEL, self._heard)
        self._listener = conn

    def _spawn(self, work: Any) -> None:
        task = asyncio.get_running_loop().create_task(work)
        self._errands.add(task)
        task.add_done_callback(self._errands.discard)

    def _heard(self, _conn: Any, _pid: int, _channel: str, payload: str) -> None:
        try:
            told = json.loads(payload)
            sender = told["from"]
            if sender == self.replica_id:
                return
            now = time.monotonic()
            if self._peers.get(sender, -PEER_SILENCE_SECONDS) < now - PEER_SILENCE_SECONDS:
                # A replica just started (or back): it hears of this one
                # now rather than at the next hello.
                self._spawn(self._notify({}, "cannot say hello to the other replicas"))
            self._peers[sender] = now
            for task, micros in told["due"].items():
                self.waiting.due(task, micros / 1e6)
        except (ValueError, KeyError, TypeError, AttributeError):
            log.warning("ignored a notification on %s that is not ours", NOTIFY_CHANNEL)

    def announce(self, made: list[store.Due]) -> None:
        """Runs made due by a committed transaction: this replica's waiting
        polls hear of them at once, the other replicas' (when there are any)
        through one NOTIFY for all that came together. Sent after the commit
        and outside it (a notifying commit would serialise every commit of
        the database); a replica that dies before sending, or that has not
        yet heard of a replica just started, leaves the others to find the
        runs at their next poll."""
        silent = time.monotonic() - PEER_SILENCE_SECONDS
        others = any(heard >= silent for heard in self._peers.values())
        for task, due in made:
            at = due.timestamp()
            self.waiting.due(task, at)
            if others:
                known = self._outbox.get(task)
                if known is None or at < known:
                    self._outbox[task] = at
        if self._outbox and not self._sending:
            self._sending = True
            self._spawn(self._send())

    async def _send(self) -> None:
        try:
            while self._outbox:
                batch: dict[str, int] = {}
                size = 0
                while self._outbox and size < NOTIFY_PAYLOAD_BYTES:
                    task, at = self._outbox.popitem()
                    batch[task] = int(at * 1e6)
                    size += len(task.encode()) + 24
                await self._notify(batch, "cannot tell the other replicas of due runs")
        finally:
            self._sending = False

    async def _notify(self, due: dict[str, int], failure: str) -> None:
        payload = json.dumps({"from": self.replica_id, "due": due}, ensure_ascii=False)
        try:
            await self.pool.execute("SELECT pg_notify($1, $2)", NOTIFY_CHANNEL, payload)
        except (OSError, asyncpg.PostgresError, asyncpg.InterfaceError) as problem:
            log.warning("%s: %s", failure, problem)

    async def _every(self, interval: float, step: Any, failure: str) -> None:
        """`step` again and again, `interval` apart, for as long as the
        replica runs: a failure (the database away, say) is logged and the
        next try comes as usual."""
        while True:
            try:
                await step()
            except Exception as problem:
                log.error("%s: %s", failure, problem)
            await asyncio.sleep(interval)

    async def _hello(self) -> None:
        """A notification with no runs: it tells the other replicas that
        this one is there, so they announce their due runs; a replica that
        hears no other sends no announcements at all."""
        await self._notify({}, "cannot say hello to the other replicas")
        silent = time.monotonic() - PEER_SILENCE_SECONDS
        self._peers = {peer: heard for peer, heard in self._peers.items() if heard >= silent}

    async def _listen_again(self) -> None:
        if self._listener is None or self._listener.is_closed():
            await self._listen()
            log.info("listening for due runs again")

    async def _reap(self) -> None:
        self.announce(await store.reap_expired_leases(self.pool))

    # -- workers --------------------------------------------------------

    def lease_for(self, asked: int) -> float:
        lease = max(float(asked), self.settings.min_lease)
        if self.settings.max_lease is not None:
            lease = min(lease, self.settings.max_lease)
        return lease

    async def register(self, worker_id: str, tasks: list[str], lease_seconds: int) -> None:
        known = self.registrations.get(worker_id)
        now = time.monotonic()
        if known and known[0] == tuple(tasks) and known[1] == lease_seconds and now - known[2] < REGISTRATION_REFRESH_SECONDS:
            return
        await store.register_worker(self.pool, worker_id, tasks, lease_seconds)
        self.registrations[worker_id] = (tuple(tasks), lease_seconds, now)

    async def lease_of(self, worker_id: str) -> float:
        known = self.registrations.get(worker_id)
        if known is not None:
            return self.lease_for(known[1])
        asked = await store.worker_lease(self.pool, worker_id)
        return self.lease_for(DEFAULT_LEASE_SECONDS if asked is None else asked)

    async def _claim(self, tasks: tuple[str, ...], asks: list[tuple[str, float]]) -> list[store.Claim]:
        return await store.claim(self.pool, list(tasks), asks)

    async def _succeed(self, _key: None, reports: list[tuple[str, int, str]]) -> list[list[store.Due] | None]:
        return await store.succeed(self.pool, reports)

    async def report(self, run_id: str, token: int, worker_id: str, error: str | None) -> None:
        """Records a worker's report; RunNotFound or StaleToken when it does
        not count."""
        if error is None:
            made = await self.successes.submit(None, (run_id, token, worker_id))
        else:
            made = await store.fail(self.pool, run_id, token, worker_id, error)
        if made is None:
            await store.unmatched(self.pool, run_id, token, worker_id, error)
        else:
            self.announce(made)

    async def poll(self, tasks: list[str], worker_id: str) -> dict[str, Any] | None:
        deadline = time.monotonic() + self.settings.poll_hold
        lease = await self.lease_of(worker_id)
        while not self.waiting.closed:
            earliest = None
            if tasks:
                claimed = await self.claims.submit(tuple(tasks), (worker_id, lease))
                self.announce(claimed.made)
                earliest = claimed.earliest
                if claimed.run is not None:
                    # The next poll waiting for these tasks tries when the
                    # next run is due (at once for a burst of due runs).
                    if earliest is not None:
                        self.waiting.due(earliest[0], earliest[1].timestamp())
                    return claimed.run
            if time.monotonic() >= deadline:
                return None
            if earliest is not None:
                task, due = earliest
                # A run due now that the claim missed is being claimed
                # elsewhere: look again shortly.
                self.waiting.due(task, max(due.timestamp(), time.time() + 0.002))
            await self.waiting.wait(tasks, deadline)
        return None


# ---------------------------------------------------------------------------
# Request bodies

def _parse(raw: bytes) -> Any:
    try:
        return json.loads(raw)
    except (ValueError, UnicodeDecodeError) as problem:
        raise BadRequest(f"the request body is not JSON: {problem}") from None


async def json_body(request: Request) -> Any:
    return _parse(await request.body())


def _object(body: Any) -> dict[str, Any]:
    if not isinstance(body, dict):
        raise BadRequest("the request body must be a JSON object")
    return body


def _text(body: dict[str, Any], key: str) -> str:
    value = body.get(key)
    if not isinstance(value, str) or not value:
        raise BadRequest(f"{key} must be a non-empty string")
    return value


def _texts(body: dict[str, Any], key: str) -> list[str]:
    value = body.get(key)
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise BadRequest(f"{key} must be an array of strings")
    return value


def _count(body: dict[str, Any], key: str, maximum: int) -> int:
    value = body.get(key)
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= maximum:
        raise BadRequest(f"{key} must be an integer from 0 to {maximum}")
    return value


# ---------------------------------------------------------------------------
# Endpoints

def service_of(request: Request) -> Service:
    return request.app.state.service


async def healthz(request: Request) -> Response:
    service = service_of(request)
    try:
        await service.pool.fetchval("SELECT 1")
    except (OSError, asyncpg.PostgresError, asyncpg.InterfaceError) as problem:
        return error(503, unavailable(problem))
    return JSONResponse({"ok": True, "polls_open": not service.waiting.closed})


async def list_timers(request: Request) -> Response:
    return JSONResponse(await store.timer_list(service_of(request).pool))


async def create_timer(request: Request) -> Response:
    service = service_of(request)
    definition = parse_creation(await json_body(request))
    service.announce(await store.create_timer(service.pool, definition))
    return JSONResponse(await store.timer_status(service.pool, definition.name))


async def timer_status(request: Request) -> Response:
    name = request.path_params["name"]
    found = await store.timer_status(service_of(request).pool, name)
    if found is None:
        return error(404, f"timer not found: {name}")
    return JSONResponse(found)


async def timer_history(request: Request) -> Response:
    name = request.path_params["name"]
    limit_text = request.query_params.get("limit")
    limit = DEFAULT_HISTORY_LIMIT
    if limit_text is not None:
        if not limit_text.isdigit():
            raise BadRequest("limit must be a non-negative integer")
        limit = int(limit_text)
    entries = await store.timer_history(service_of(request).pool, name, limit)
    if entries is None:
        return error(404, f"timer not found: {name}")
    return JSONResponse(entries)


# The workers' endpoints are called for every run, three times per run, so
# they are served straight from the ASGI layer (see Gate) rather than through
# the router and its middleware; their answers are the same JSON.

async def register_worker(service: Service, raw: bytes, _run_id: str) -> tuple[int, Any]:
    body = _object(_parse(raw))
    worker_id = _text(body, "worker_id")
    tasks = _texts(body, "tasks")
    lease = _count(body, "lease_seconds", 2**31 - 1)
    await service.register(worker_id, tasks, lease)
    return 200, {"worker_id": worker_id}


async def poll(service: Service, raw: bytes, _run_id: str) -> tuple[int, Any]:
    body = _object(_parse(raw))
    worker_id = _text(body, "worker_id")
    tasks = _texts(body, "tasks")
    return 200, await service.poll(tasks, worker_id)


async def _report(service: Service, raw: bytes, run_id: str, failed: bool) -> tuple[int, Any]:
    body = _object(_parse(raw))
    worker_id = _text(body, "worker_id")
    token = _count(body, "fencing_token", 2**63 - 1)
    text = None
    if failed:
        text = body.get("error")
        if not isinstance(text, str):
            raise BadRequest("error must be a string")
    try:
        await service.report(run_id, token, worker_id, text)
    except store.RunNotFound:
        return 404, {"error": f"run not found: {run_id}"}
    except store.StaleToken:
        return 409, {"error": "stale fencing token"}
    return 200, {"run_id": run_id, "outcome": "failed" if failed else "succeeded"}


async def succeed(service: Service, raw: bytes, run_id: str) -> tuple[int, Any]:
    return await _report(service, raw, run_id, failed=False)


async def fail(service: Service, raw: bytes, run_id: str) -> tuple[int, Any]:
    return await _report(service, raw, run_id, failed=True)


WORKER_ENDPOINTS = {"/v1/workers/register": register_worker, "/v1/workers/poll": poll}
RUN_ENDPOINTS = {"succeed": succeed, "fail": fail}


def worker_endpoint(path: str) -> tuple[Any, str] | None:
    """The handler of a worker endpoint and the run id in its path."""
    if path in WORKER_ENDPOINTS:
        return WORKER_ENDPOINTS[path], ""
    if path.startswith("/v1/runs/"):
        run_id, slash, action = path[len("/v1/runs/"):].rpartition("/")
        if slash and run_id and "/" not in run_id and action in RUN_ENDPOINTS:
            return RUN_ENDPOINTS[action], run_id
    return None


ROUTES = [
    Route("/healthz", healthz, methods=["GET"]),
    Route("/v1/timers", list_timers, methods=["GET"]),
    Route("/v1/timers", create_timer, methods=["POST"]),
    Route("/v1/timers/{name}", timer_status, methods=["GET"]),
    Route("/v1/timers/{name}/history", timer_history, methods=["GET"]),
]


class Gate:
    """The outermost layer: a bearer token for everything under /v1/, one
    log line per request (debug; errors at error), JSON errors for bad
    bodies, unknown paths and failures."""

    def __init__(self, app: Any, service: Service) -> None:
        self.app = app
        self.service = service
        self.expected = b"Bearer " + service.token

    async def __call__(self, scope: dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        started = time.perf_counter()
        status = 0

        async def send_noting_status(message: dict[str, Any]) -> None:
            nonlocal status
            if message["type"] == "http.response.start":
                status = message["status"]
            await send(message)

        path = scope["path"]
        try:
            if path.startswith("/v1/") and not self._authorized(scope):
                response: Response = error(401, "missing or wrong bearer token")
                response.headers["WWW-Authenticate"] = "Bearer"
                await response(scope, receive, send_noting_status)
            elif (endpoint := worker_endpoint(path)) is not None and scope["method"] == "POST":
                handler, run_id = endpoint
                try:
                    answer = await handler(self.service, await _read_body(receive), run_id)
                except BadRequest as problem:
                    answer = 400, {"error": str(problem)}
                except DATABASE_DOWN as problem:
                    answer = 503, {"error": unavailable(problem)}
                await _send_json(send_noting_status, *answer)
            else:
                await self.app(scope, receive, send_noting_status)
        except Exception:
            log.exception("request failed", extra={"method": scope["method"], "path": path})
            if status == 0:
                await error(500, "internal error")(scope, receive, send_noting_status)
        finally:
            elapsed = (time.perf_counter() - started) * 1000
            level = logging.ERROR if status >= 500 else logging.DEBUG
            if requests_log.isEnabledFor(level):
                requests_log.log(
                    level, "request",
                    extra={"method": scope["method"], "path": path, "status": status, "ms": round(elapsed, 3)},
                )

    def _authorized(self, scope: dict[str, Any]) -> bool:
        given = b""
        for key, value in scope["headers"]:
            if key == b"authorization":
                given = value
                break
        # The same work whatever the bytes: no timing tells how much of the
        # token a guess got right.
        return hmac.compare_digest(given, self.expected)


async def _read_body(receive: Any) -> bytes:
    chunks = []
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            break
        chunks.append(message.get("body", b""))
        if not message.get("more_body", False):
            break
    return b"".join(chunks)


# One encoder for every answer (json.dumps with options makes a new one per
# call).
_ENCODER = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))


async def _send_json(send: Any, status: int, value: Any) -> None:
    body = _ENCODER.encode(value).encode("utf-8")
    await send({
        "type": "http.response.start",
        "status": status,
        "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())],
    })
    await send({"type": "http.response.body", "body": body})


async def _bad_request(_request: Request, exc: Exception) -> Response:
    return error(400, str(exc))


async def _database_down(_request: Request, exc: Exception) -> Response:
    return error(503, unavailable(exc))


async def _internal_error(_request: Request, _exc: Exception) -> Response:
    # Logged with its traceback by the gate, which sees it next.
    return error(500, "internal error")


async def _not_found(request: Request, _exc: Exception) -> Response:
    return error(404, f"no such endpoint: {request.method} {request.url.path}")


async def _not_allowed(request: Request, _exc: Exception) -> Response:
    return error(405, f"method not allowed: {request.method} {request.url.path}")


def make_app(settings: Settings) -> Any:
    service = Service(settings)

    @contextlib.asynccontextmanager
    async def lifespan(_app: Starlette):  # type: ignore[no-untyped-def]
        await service.open()
        try:
            yield
        finally:
            await service.close()

    handlers = {
        404: _not_found,
        405: _not_allowed,
        BadRequest: _bad_request,
        **dict.fromkeys(DATABASE_DOWN, _database_down),
        Exception: _internal_error,
    }
    inner = Starlette(routes=ROUTES, lifespan=lifespan, exception_handlers=handlers)
    inner.state.service = service
    return Gate(inner, service)
