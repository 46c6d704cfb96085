"""The HTTP interface of the service: the endpoints `vesk.Client` and
`vesk.Worker` call, behind a bearer token, and /healthz."""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import json
import logging
import time
from dataclasses import dataclass, field
from typing import Any

import asyncpg
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from . import store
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


@dataclass
class Settings:
    database: str
    token: str = field(repr=False)
    poll_hold: float = 2.0
    min_lease: float = 300.0
    max_lease: float | None = None
    pool_size: int = 16


def error(status: int, text: str) -> JSONResponse:
    return JSONResponse({"error": text}, status_code=status)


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

    # -- lifecycle ------------------------------------------------------

    async def open(self) -> None:
        self._loop = asyncio.get_running_loop()
        self.pool = await asyncpg.create_pool(
            self.settings.database, min_size=2, max_size=self.settings.pool_size
        )
        self.waiting.start()
        await self._listen()
        self._background.append(asyncio.create_task(self._reap_forever()))
        self._background.append(asyncio.create_task(self._keep_listening()))

    def stop_polls_soon(self) -> None:
        """From a signal handler: open polls answer null, new ones at once."""
        loop = self._loop
        if loop is not None and not loop.is_closed():
            loop.call_soon_threadsafe(lambda: loop.create_task(self.waiting.close()))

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
        await conn.add_listener(store.NOTIFY_CHANNEL, self._heard)
        self._listener = conn

    def _heard(self, _conn: Any, _pid: int, _channel: str, payload: str) -> None:
        task, _, micros = payload.rpartition(" ")
        with contextlib.suppress(ValueError):
            self.waiting.due(task, int(micros) / 1e6)

    async def _keep_listening(self) -> None:
        while True:
            await asyncio.sleep(1.0)
            if self._listener is None or self._listener.is_closed():
                try:
                    await self._listen()
                    log.info("listening for due runs again")
                except (OSError, asyncpg.PostgresError) as problem:
                    log.error("cannot listen for due runs: %s", problem)

    async def _reap_forever(self) -> None:
        while True:
            try:
                reaped = await store.reap_expired_leases(self.pool)
                if reaped:
                    log.info("handed %d runs back after their lease ran out", reaped)
            except (OSError, asyncpg.PostgresError) as problem:
                log.error("cannot reap expired leases: %s", problem)
            await asyncio.sleep(REAP_INTERVAL_SECONDS)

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

    async def poll(self, tasks: list[str], worker_id: str) -> dict[str, Any] | None:
        deadline = time.monotonic() + self.settings.poll_hold
        lease = await self.lease_of(worker_id)
        while not self.waiting.closed:
            if tasks:
                run = await store.claim(self.pool, tasks, worker_id, lease)
                if run is not None:
                    # More may be due: the next poll waiting for this task
                    # tries too.
                    self.waiting.due(run["task"], time.time())
                    return run
            if time.monotonic() >= deadline:
                return None
            if tasks:
                earliest = await store.earliest_due(self.pool, tasks)
                if earliest is not None:
                    task, due = earliest
                    # A run due now that the claim missed is being claimed
                    # elsewhere: look again shortly.
                    self.waiting.due(task, max(due.timestamp(), time.time() + 0.002))
            await self.waiting.wait(tasks, deadline)
        return None


# ---------------------------------------------------------------------------
# Request bodies

async def json_body(request: Request) -> Any:
    raw = await request.body()
    try:
        return json.loads(raw)
    except (ValueError, UnicodeDecodeError) as problem:
        raise BadRequest(f"the request body is not JSON: {problem}") from None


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
        return error(503, f"database unavailable: {problem}")
    return JSONResponse({"ok": True, "polls_open": not service.waiting.closed})


async def list_timers(request: Request) -> Response:
    return JSONResponse(await store.timer_list(service_of(request).pool))


async def create_timer(request: Request) -> Response:
    service = service_of(request)
    definition = parse_creation(await json_body(request))
    await store.create_timer(service.pool, definition)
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


async def register_worker(request: Request) -> Response:
    body = _object(await json_body(request))
    worker_id = _text(body, "worker_id")
    tasks = _texts(body, "tasks")
    lease = _count(body, "lease_seconds", 2**31 - 1)
    await service_of(request).register(worker_id, tasks, lease)
    return JSONResponse({"worker_id": worker_id})


async def poll(request: Request) -> Response:
    body = _object(await json_body(request))
    worker_id = _text(body, "worker_id")
    tasks = _texts(body, "tasks")
    return JSONResponse(await service_of(request).poll(tasks, worker_id))


async def _report(request: Request, failed: bool) -> Response:
    run_id = request.path_params["run_id"]
    body = _object(await json_body(request))
    worker_id = _text(body, "worker_id")
    token = _count(body, "fencing_token", 2**63 - 1)
    text = None
    if failed:
        text = body.get("error")
        if not isinstance(text, str):
            raise BadRequest("error must be a string")
    try:
        await store.report(service_of(request).pool, run_id, token, worker_id, text)
    except store.RunNotFound:
        return error(404, f"run not found: {run_id}")
    except store.StaleToken:
        return error(409, "stale fencing token")
    return JSONResponse({"run_id": run_id, "outcome": "failed" if failed else "succeeded"})


async def succeed(request: Request) -> Response:
    return await _report(request, failed=False)


async def fail(request: Request) -> Response:
    return await _report(request, failed=True)


ROUTES = [
    Route("/healthz", healthz, methods=["GET"]),
    Route("/v1/timers", list_timers, methods=["GET"]),
    Route("/v1/timers", create_timer, methods=["POST"]),
    Route("/v1/timers/{name}", timer_status, methods=["GET"]),
    Route("/v1/timers/{name}/history", timer_history, methods=["GET"]),
    Route("/v1/workers/register", register_worker, methods=["POST"]),
    Route("/v1/workers/poll", poll, methods=["POST"]),
    Route("/v1/runs/{run_id}/succeed", succeed, methods=["POST"]),
    Route("/v1/runs/{run_id}/fail", fail, methods=["POST"]),
]


class Gate:
    """The outermost layer: a bearer token for everything under /v1/, one
    log line per request (debug; errors at error), JSON errors for bad
    bodies, unknown paths and failures."""

    def __init__(self, app: Any, token: bytes) -> None:
        self.app = app
        self.expected = b"Bearer " + token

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


async def _bad_request(_request: Request, exc: Exception) -> Response:
    return error(400, str(exc))


async def _database_down(_request: Request, exc: Exception) -> Response:
    return error(503, f"database unavailable: {exc}")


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
        OSError: _database_down,
        asyncpg.PostgresConnectionError: _database_down,
        asyncpg.InterfaceError: _database_down,
        Exception: _internal_error,
    }
    inner = Starlette(routes=ROUTES, lifespan=lifespan, exception_handlers=handlers)
    inner.state.service = service
    gate = Gate(inner, service.token)
    gate.service = service  # type: ignore[attr-defined]
    return gate
