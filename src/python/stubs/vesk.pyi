"""Type information for the extension module `vesk`."""

import builtins
import datetime
import os
from collections.abc import Awaitable, Callable
from typing import Any, TypedDict, TypeVar

_F = TypeVar("_F")

__version__: str

class TimerStatusDict(TypedDict):
    id: str
    state: str  # "scheduled", "running", "retrying", "dead", "orphaned", "paused" or "cancelled"
    fn_name: str | None
    last_run_at: str | None  # RFC 3339, ending in "+00:00"
    last_duration_ms: int | None
    last_status: str | None  # "OK", "FAILED: <error>" or "DEAD"
    next_run_at: str | None  # RFC 3339, ending in "+00:00"
    retries_last_7d: int

def schedule(
    name: str,
    *,
    fn: Callable[..., Any],
    cron: str = ...,
    every: str = ...,
    after: str = ...,
    at: datetime.datetime | str = ...,
    timezone: str = ...,
    max_attempts: int = ...,
    catch_up: bool | str = False,
    **kwargs: Any,
) -> None:
    """Declares the timer `name`, calling `fn` on its schedule.

    Exactly one of `cron` (five fields in `timezone`; day of week 1 = Sunday,
    day of month and day of week must both match), `every`, `after` (texts
    such as "90s", "5m", "2h", "1d") or `at` (an aware datetime or RFC 3339
    text). A bad cron text or unknown zone raises ValueError; an unknown
    keyword is ignored with a UserWarning.

    `catch_up`: False (default) makes nothing up after a restart. True runs,
    once the function is registered again, every run the stop cut short (as
    its next attempt, or the same attempt if its function was never called),
    every pending retry, and one fire for all regular fires that fell due
    while no engine ran; `every` and `after` keep counting across restarts.
    A duration text such as "6h" makes up only work that fell due at most
    that long before the engine started; older work is left as without
    catch_up.
    """
def start(data_dir: str | None = None, *, standby: bool = False) -> None:
    """Opens the data directory ($VESK_HOME, else <script dir>/.vesk, else
    ~/.vesk), registers the queued timers and starts the engine. Called
    inside a running event loop, `async def` timers run on that loop.

    With standby=True, a directory that another process holds does not
    raise: this process becomes a standby, its timers stay queued, and it
    takes the directory over (recovery and catch_up as at any start) when
    the owner exits or dies. shutdown() of a standby stops its waiting.
    Until then its status, list, history, pause, resume, cancel and trigger
    are answered by the owner, over its control channel; RuntimeError "no
    engine owns the data directory right now" while none answers."""
def astart(data_dir: str | None = None, *, standby: bool = False) -> Awaitable[None]:
    """`start` on a worker thread; `async def` timers run on the loop that
    awaits it."""
def shutdown(timeout: float = 5.0) -> None: ...
def ashutdown(timeout: float = 5.0) -> Awaitable[None]: ...
def status(name: str) -> TimerStatusDict | None: ...
def astatus(name: str) -> Awaitable[TimerStatusDict | None]: ...
def list() -> builtins.list[TimerStatusDict]: ...
def alist() -> Awaitable[builtins.list[TimerStatusDict]]: ...
def pause(name: str) -> TimerStatusDict:
    """Pauses the timer: it fires no more until resumed, across restarts too.

    Its queued fire and any queued retry are dropped; a run in flight ends and
    records its outcome. Returns the status after the change. ValueError for an
    unknown timer, RuntimeError for a cancelled one or when no engine runs.
    """
def apause(name: str) -> Awaitable[TimerStatusDict]: ...
def resume(name: str) -> TimerStatusDict:
    """Resumes a paused timer, its next fire counted from now (a timer that is
    not paused is left as it is). Returns the status after the change."""
def aresume(name: str) -> Awaitable[TimerStatusDict]: ...
def cancel(name: str) -> TimerStatusDict:
    """Cancels the timer: nothing fires any more and its function is let go.

    It stays listed as "cancelled", also after a restart that schedules it
    again unchanged; scheduling it with a changed definition brings it back.
    """
def acancel(name: str) -> Awaitable[TimerStatusDict]: ...
def trigger(name: str) -> TimerStatusDict:
    """Runs the timer once now, out of its schedule (a new run id, the usual
    retries); its regular schedule stays as it is. RuntimeError for a paused
    or cancelled timer and for one whose function is not registered here."""
def atrigger(name: str) -> Awaitable[TimerStatusDict]: ...
def history(name: str, limit: int | None = None) -> builtins.list[dict[str, Any]]:
    """The timer's log entries, oldest first (the last `limit` with a limit),
    as {"event": {...}, "ts": ..., "v": 1} dicts with keys in sorted order."""
def ahistory(name: str, limit: int | None = None) -> Awaitable[builtins.list[dict[str, Any]]]: ...
def engine() -> dict[str, Any]:
    """The engine's health: {"running": bool, "data_dir": str | None,
    "stopped": str | None, "role": "owner" | "standby" | None}. "stopped"
    says why an engine stopped without this program asking: the failed log
    append's error text, or "shutdown requested over the control channel";
    `start()` then starts afresh and `shutdown()` returns at once. A standby
    (start(standby=True)) is not running until it takes the directory over.
    With no engine: False, None, None, None."""

def cron_next(
    expr: str, timezone: str = "UTC", since: datetime.datetime | None = None, count: int = 1
) -> builtins.list[datetime.datetime]:
    """The next `count` occurrences of a cron text in `timezone`, strictly
    after `since` (an aware datetime; None: now), as aware UTC datetimes;
    fewer when the expression has no more. The engine's own dialect and
    search: local times a daylight-saving change skips are passed over.
    ValueError with the engine's texts for a bad expression or zone."""

class Client:
    """Timers on a remote scheduling service.

    `server` is "host:port", "http://host:port" or "https://host:port". An
    https server is reached over TLS (1.2 or later): its certificate chain must
    lead to a trusted CA and the certificate must be for the host named here
    (a DNS name or an IP address), else the request fails with RuntimeError
    before anything, the token included, is sent. The system's certificate
    store is trusted unless `ca_file` names a PEM file of CA certificates to
    trust instead; without `ca_file` the environment variable VESK_CA_FILE is
    used when set and not empty, read when the object is made. The file is
    loaded then too: one that cannot be loaded raises ValueError naming it.
    A server that closes without TLS close_notify is trusted only when the
    response has a Content-Length that matches its body."""

    def __init__(self, server: str, token: str, *, ca_file: str | os.PathLike[str] | None = None) -> None: ...
    def list(self) -> Any: ...
    def status(self, name: str) -> Any: ...
    def history(self, name: str) -> Any: ...
    def schedule(
        self,
        name: str,
        *,
        task: str,
        payload: Any = None,
        cron: str | None = None,
        every: str | None = None,
        after: str | None = None,
        at: str | None = None,
        timezone: str | None = None,
        max_attempts: int = 3,
    ) -> Any: ...

class PyTaskDecorator:
    def __call__(self, fn: _F) -> _F: ...

class Worker:
    """Runs handed out by a remote scheduling service, executed here.

    `server`, `ca_file` and VESK_CA_FILE work as for Client: "https://"
    servers are reached over verified TLS."""

    def __init__(
        self,
        server: str,
        token: str,
        worker_id: str | None = None,
        *,
        ca_file: str | os.PathLike[str] | None = None,
    ) -> None: ...
    def task(self, name: str) -> PyTaskDecorator: ...
    def register(self) -> None: ...
    def run_once(self, timeout: float = 20.0) -> bool: ...
    def run(self) -> None: ...
