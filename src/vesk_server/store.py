"""The service's state in PostgreSQL: timers, their runs, every attempt and
the history, shared by every replica.

Each change is one short transaction. A run is one row per occurrence
(unique on timer, generation and nominal instant), so two replicas that
insert the same occurrence make one row; the next occurrence of a cron timer
is inserted by the transaction that first claims the current one, that of an
`every` timer by the one that ends it; no replica leads. Claims skip rows
locked by other claims; a fencing token from a sequence marks each
hand-out, and a report counts only with the run's current token.
"""

from __future__ import annotations

import datetime as dt
import json
import os
import time
from typing import Any

import asyncpg

from .definitions import UTC, Definition, add_seconds, cron_after, rfc3339, timestamp

NOTIFY_CHANNEL = "vesk_runs"

# A run that becomes due (inserted or queued again) tells every replica's
# waiting polls, as "<task> <due, microseconds since 1970>".
_NOTIFY = "pg_notify('vesk_runs', {task} || ' ' || (extract(epoch FROM {due}) * 1000000)::bigint::text)"

_ULID_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def new_run_id() -> str:
    """"run_" and a ULID: the millisecond, then 80 random bits."""
    value = ((time.time_ns() // 1_000_000) << 80) | int.from_bytes(os.urandom(10), "big")
    return "run_" + "".join(_ULID_ALPHABET[(value >> shift) & 31] for shift in range(125, -1, -5))


class RunNotFound(LookupError):
    pass


class StaleToken(Exception):
    pass


def _schedule_json(definition: Definition, created_at: dt.datetime) -> dict[str, Any]:
    if definition.kind == "cron":
        return {"kind": "cron", "expr": definition.cron}
    if definition.kind == "every":
        return {"kind": "every", "seconds": definition.seconds}
    if definition.kind == "at":
        return {"kind": "at", "at": timestamp(definition.at)}
    return {"kind": "after", "seconds": definition.seconds, "registered_at": timestamp(created_at)}


def _timer_event(kind: str, definition: Definition, created_at: dt.datetime, now: dt.datetime) -> str:
    spec = {
        "id": definition.name,
        "schedule": _schedule_json(definition, now),
        "retry": {
            "max_attempts": definition.max_attempts,
            "backoff": {"kind": "exponential", "base_seconds": 30, "max_seconds": 3600},
        },
        "timezone": definition.timezone,
        "created_at": timestamp(created_at),
    }
    event = {"type": kind, "spec": spec, "task": definition.task, "payload": definition.payload}
    return json.dumps(event, separators=(",", ":"), ensure_ascii=False)


async def _insert_run(
    conn: asyncpg.Connection, timer: str, generation: int, nominal: dt.datetime, task: str, payload: str | None,
    max_attempts: int,
) -> None:
    """The occurrence `nominal` of the timer, unless some replica made it
    already; waiting polls hear of it when the transaction commits."""
    await conn.execute(
        "WITH made AS ("
        " INSERT INTO vesk_runs (id, timer_name, generation, nominal_at, task, payload, state, max_attempts,"
        "  due_at, created_at)"
        " VALUES ($1, $2, $3, $4, $5, $6::json, 'queued', $7, $4, clock_timestamp())"
        " ON CONFLICT (timer_name, generation, nominal_at) DO NOTHING"
        " RETURNING task, due_at)"
        f" SELECT {_NOTIFY.format(task='task', due='due_at')} FROM made",
        new_run_id(), timer, generation, nominal, task, payload, max_attempts,
    )


async def _insert_next_after(conn: asyncpg.Connection, row: Any, since: dt.datetime) -> None:
    """After a run of a repeating timer: its next occurrence, counted from
    `since`, when the run belongs to the timer's current definition."""
    if row["generation"] != row["current_generation"]:
        return
    if row["kind"] == "cron":
        nominal = cron_after(row["cron"], row["timezone"], since)
    elif row["kind"] == "every":
        nominal = add_seconds(since, int(row["seconds"]))
    else:
        return
    if nominal is not None:
        await _insert_run(conn, row["timer_name"], row["generation"], nominal, row["task"], row["payload"],
                          row["max_attempts"])


# ---------------------------------------------------------------------------
# Timers

async def create_timer(pool: asyncpg.Pool, definition: Definition) -> None:
    """Creates the timer, or replaces its definition when it differs; the
    same definition again changes nothing."""
    payload = definition.payload_text()
    async with pool.acquire() as conn, conn.transaction():
        now = dt.datetime.now(UTC)
        values = (
            definition.name, definition.task, payload, definition.kind, definition.cron, definition.seconds,
            definition.at, definition.timezone, definition.max_attempts, now,
        )
        created = await conn.fetchval(
            "INSERT INTO vesk_timers (name, task, payload, kind, cron, seconds, at, timezone, max_attempts,"
            " created_at, updated_at)"
            " VALUES ($1, $2, $3::json, $4, $5, $6, $7, $8, $9, $10, $10)"
            " ON CONFLICT (name) DO NOTHING RETURNING generation",
            *values,
        )
        if created is not None:
            generation, created_at, event = created, now, "TIMER_CREATED"
        else:
            row = await conn.fetchrow("SELECT * FROM vesk_timers WHERE name = $1 FOR UPDATE", definition.name)
            if definition.same_as(row):
                return
            generation, created_at, event = row["generation"] + 1, row["created_at"], "TIMER_UPDATED"
            await conn.execute(
                "UPDATE vesk_timers SET task = $2, payload = $3::json, kind = $4, cron = $5, seconds = $6, at = $7,"
                " timezone = $8, max_attempts = $9, updated_at = $10, generation = $11 WHERE name = $1",
                *values, generation,
            )
            # Runs of the old definition that have not started go; one under
            # way ends and reports as usual.
            await conn.execute(
                "UPDATE vesk_runs SET state = 'superseded', finished_at = clock_timestamp()"
                " WHERE timer_name = $1 AND state = 'queued'",
                definition.name,
            )
        await conn.execute(
            "INSERT INTO vesk_events (timer_name, ts, event) VALUES ($1, $2, $3::json)",
            definition.name, now, _timer_event(event, definition, created_at, now),
        )
        first = definition.first_due(now)
        if first is not None:
            await _insert_run(conn, definition.name, generation, first, definition.task, payload,
                              definition.max_attempts)


_STATUS_SELECT = """
SELECT t.name, t.task, t.payload, t.kind, t.cron, t.seconds, t.at, t.timezone, t.max_attempts, t.created_at,
       t.last_run_at, t.last_duration_ms, t.last_status,
       nxt.state AS open_state, nxt.due_at AS open_due, nxt.attempt AS open_attempt,
       (SELECT count(*) FROM vesk_runs r JOIN vesk_attempts a ON a.run_id = r.id
         WHERE r.timer_name = t.name AND a.attempt > 1
           AND a.started_at > clock_timestamp() - interval '7 days') AS retries
FROM vesk_timers t
LEFT JOIN LATERAL (
    SELECT r.state, r.due_at, r.attempt FROM vesk_runs r
    WHERE r.timer_name = t.name AND r.state IN ('queued', 'leased')
    ORDER BY r.state = 'leased' DESC, r.due_at
    LIMIT 1) nxt ON true
"""


def _status(row: Any) -> dict[str, Any]:
    if row["open_state"] == "leased":
        state = "running"
    elif row["open_state"] == "queued":
        state = "retrying" if row["open_attempt"] > 1 else "scheduled"
    else:
        state = "dead" if row["last_status"] == "DEAD" else "scheduled"
    schedule: dict[str, Any] = {"kind": row["kind"]}
    if row["kind"] == "cron":
        schedule["expr"] = row["cron"]
    elif row["kind"] == "at":
        schedule["at"] = rfc3339(row["at"])
    else:
        schedule["seconds"] = int(row["seconds"])
    return {
        "id": row["name"],
        "state": state,
        "fn_name": row["task"],
        "last_run_at": rfc3339(row["last_run_at"]),
        "last_duration_ms": row["last_duration_ms"],
        "last_status": row["last_status"],
        "next_run_at": rfc3339(row["open_due"]) if row["open_state"] == "queued" else None,
        "retries_last_7d": row["retries"],
        "task": row["task"],
        "payload": None if row["payload"] is None else json.loads(row["payload"]),
        "schedule": schedule,
        "timezone": row["timezone"],
        "max_attempts": row["max_attempts"],
        "created_at": rfc3339(row["created_at"]),
    }


async def timer_status(pool: asyncpg.Pool, name: str) -> dict[str, Any] | None:
    row = await pool.fetchrow(_STATUS_SELECT + " WHERE t.name = $1", name)
    return None if row is None else _status(row)


async def timer_list(pool: asyncpg.Pool) -> list[dict[str, Any]]:
    return [_status(row) for row in await pool.fetch(_STATUS_SELECT + " ORDER BY t.name")]


async def timer_history(pool: asyncpg.Pool, name: str, limit: int) -> list[dict[str, Any]] | None:
    """The last `limit` history entries of the timer, oldest first; None for
    an unknown timer."""
    async with pool.acquire() as conn:
        if await conn.fetchval("SELECT 1 FROM vesk_timers WHERE name = $1", name) is None:
            return None
        rows = await conn.fetch(
            "SELECT vesk_ts(ts) AS ts, event FROM vesk_events WHERE timer_name = $1 ORDER BY id DESC LIMIT $2",
            name, limit,
        )
    return [{"event": json.loads(row["event"]), "ts": row["ts"], "v": 1} for row in reversed(rows)]


# ---------------------------------------------------------------------------
# Workers and runs

async def register_worker(pool: asyncpg.Pool, worker_id: str, tasks: list[str], lease_seconds: int) -> None:
    await pool.execute(
        "INSERT INTO vesk_workers (worker_id, tasks, lease_seconds, registered_at, seen_at)"
        " VALUES ($1, $2, $3, clock_timestamp(), clock_timestamp())"
        " ON CONFLICT (worker_id) DO UPDATE SET tasks = EXCLUDED.tasks, lease_seconds = EXCLUDED.lease_seconds,"
        " seen_at = EXCLUDED.seen_at",
        worker_id, tasks, lease_seconds,
    )


async def worker_lease(pool: asyncpg.Pool, worker_id: str) -> int | None:
    return await pool.fetchval("SELECT lease_seconds FROM vesk_workers WHERE worker_id = $1", worker_id)


_CLAIM = f"""
WITH picked AS (
    SELECT id FROM vesk_runs
    WHERE state = 'queued' AND due_at <= clock_timestamp() AND task = ANY($1::text[])
    ORDER BY due_at
    LIMIT 1
    FOR UPDATE SKIP LOCKED),
claimed AS (
    UPDATE vesk_runs r
    SET state = 'leased', fencing_token = nextval('vesk_fencing_tokens'), worker_id = $2,
        leased_at = clock_timestamp(), lease_until = clock_timestamp() + make_interval(secs => $3)
    FROM picked, vesk_timers t
    WHERE r.id = picked.id AND t.name = r.timer_name
    RETURNING r.id, r.timer_name, r.generation, r.nominal_at, r.task, r.payload, r.attempt, r.max_attempts,
              r.fencing_token, r.leased_at, t.kind, t.cron, t.seconds, t.timezone,
              t.generation AS current_generation),
attempt AS (
    INSERT INTO vesk_attempts (run_id, fencing_token, attempt, worker_id, started_at)
    SELECT id, fencing_token, attempt, $2, leased_at FROM claimed),
events AS (
    INSERT INTO vesk_events (timer_name, ts, event)
    SELECT c.timer_name, c.leased_at, e.event
    FROM claimed c, LATERAL (
        SELECT 1 AS n, json_build_object('type', 'RUN_DUE', 'timer_id', c.timer_name, 'run_id', c.id,
                                         'scheduled_at', vesk_ts(c.nominal_at)) AS event
        WHERE c.attempt = 1
        UNION ALL
        SELECT 2, json_build_object('type', 'RUN_STARTED', 'timer_id', c.timer_name, 'run_id', c.id,
                                    'started_at', vesk_ts(c.leased_at), 'attempt', c.attempt,
                                    'worker_id', $2::text, 'fencing_token', c.fencing_token)
    ) e
    ORDER BY e.n)
SELECT * FROM claimed
"""


async def claim(pool: asyncpg.Pool, tasks: list[str], worker_id: str, lease_seconds: float) -> dict[str, Any] | None:
    """Hands the earliest due run of `tasks` to the worker, or None."""
    async with pool.acquire() as conn, conn.transaction():
        row = await conn.fetchrow(_CLAIM, tasks, worker_id, float(lease_seconds))
        if row is None:
            return None
        if row["attempt"] == 1 and row["kind"] == "cron":
            # Occurrences that passed while this one waited are skipped, as
            # a local timer skips those its run outlasts.
            await _insert_next_after(conn, row, max(row["nominal_at"], dt.datetime.now(UTC)))
    return {
        "task": row["task"],
        "run_id": row["id"],
        "fencing_token": row["fencing_token"],
        "payload": None if row["payload"] is None else json.loads(row["payload"]),
    }


async def earliest_due(pool: asyncpg.Pool, tasks: list[str]) -> tuple[str, dt.datetime] | None:
    """The task and due instant of the earliest queued run of `tasks`."""
    row = await pool.fetchrow(
        "SELECT task, due_at FROM vesk_runs WHERE state = 'queued' AND task = ANY($1::text[])"
        " ORDER BY due_at LIMIT 1",
        tasks,
    )
    return None if row is None else (row["task"], row["due_at"])


_SUCCEED = """
WITH done AS (
    UPDATE vesk_runs
    SET state = 'succeeded', finished_at = clock_timestamp(), lease_until = NULL
    WHERE id = $1 AND state = 'leased' AND fencing_token = $2 AND worker_id = $3
    RETURNING id, timer_name, generation, task, payload, max_attempts, attempt, fencing_token, leased_at,
              finished_at,
              (extract(epoch FROM finished_at - leased_at) * 1000)::bigint AS duration_ms),
attempt AS (
    UPDATE vesk_attempts a SET finished_at = d.finished_at, outcome = 'succeeded'
    FROM done d WHERE a.run_id = d.id AND a.fencing_token = d.fencing_token),
timer AS (
    UPDATE vesk_timers t SET last_run_at = d.leased_at, last_duration_ms = d.duration_ms, last_status = 'OK'
    FROM done d WHERE t.name = d.timer_name),
events AS (
    INSERT INTO vesk_events (timer_name, ts, event)
    SELECT d.timer_name, d.finished_at,
           json_build_object('type', 'RUN_SUCCEEDED', 'timer_id', d.timer_name, 'run_id', d.id,
                             'finished_at', vesk_ts(d.finished_at), 'duration_ms', d.duration_ms)
    FROM done d)
SELECT d.*, t.kind, t.cron, t.seconds, t.timezone, t.generation AS current_generation
FROM done d JOIN vesk_timers t ON t.name = d.timer_name
"""

_FAIL = """
WITH done AS (
    UPDATE vesk_runs r
    SET state = CASE WHEN r.attempt < r.max_attempts THEN 'queued' ELSE 'dead' END,
        attempt = CASE WHEN r.attempt < r.max_attempts THEN r.attempt + 1 ELSE r.attempt END,
        due_at = CASE WHEN r.attempt < r.max_attempts THEN n.t + vesk_backoff(r.attempt) ELSE r.due_at END,
        finished_at = CASE WHEN r.attempt < r.max_attempts THEN NULL ELSE n.t END,
        lease_until = NULL, worker_id = NULL, error = $4
    FROM (SELECT clock_timestamp() AS t) n
    WHERE r.id = $1 AND r.state = 'leased' AND r.fencing_token = $2 AND r.worker_id = $3
    RETURNING r.id, r.timer_name, r.generation, r.task, r.payload, r.max_attempts, r.state, r.due_at,
              r.fencing_token, r.leased_at, n.t AS failed_at,
              CASE WHEN r.state = 'queued' THEN r.attempt - 1 ELSE r.attempt END AS failed_attempt),
attempt AS (
    UPDATE vesk_attempts a SET finished_at = d.failed_at, outcome = 'failed', error = $4
    FROM done d WHERE a.run_id = d.id AND a.fencing_token = d.fencing_token),
timer AS (
    UPDATE vesk_timers t
    SET last_run_at = d.leased_at,
        last_duration_ms = (extract(epoch FROM d.failed_at - d.leased_at) * 1000)::bigint,
        last_status = CASE WHEN d.state = 'dead' THEN 'DEAD' ELSE 'FAILED: ' || $4 END
    FROM done d WHERE t.name = d.timer_name),
events AS (
    INSERT INTO vesk_events (timer_name, ts, event)
    SELECT d.timer_name, d.failed_at, e.event
    FROM done d, LATERAL (
        SELECT 1 AS n, json_build_object('type', 'RUN_FAILED', 'timer_id', d.timer_name, 'run_id', d.id,
                                         'finished_at', vesk_ts(d.failed_at), 'error', $4::text,
                                         'attempt', d.failed_attempt) AS event
        UNION ALL
        SELECT 2, CASE WHEN d.state = 'queued'
                  THEN json_build_object('type', 'RUN_RETRYING', 'timer_id', d.timer_name, 'run_id', d.id,
                                         'attempt', d.failed_attempt + 1, 'next_retry_at', vesk_ts(d.due_at))
                  ELSE json_build_object('type', 'RUN_DEAD', 'timer_id', d.timer_name, 'run_id', d.id,
                                         'at', vesk_ts(d.failed_at)) END
    ) e
    ORDER BY e.n)
SELECT d.*, d.failed_at AS finished_at, t.kind, t.cron, t.seconds, t.timezone,
       t.generation AS current_generation,
       CASE WHEN d.state = 'queued' THEN {notify} END AS notified
FROM done d JOIN vesk_timers t ON t.name = d.timer_name
""".replace("{notify}", _NOTIFY.format(task="d.task", due="d.due_at"))


async def report(pool: asyncpg.Pool, run_id: str, token: int, worker_id: str, error: str | None) -> None:
    """Records the outcome of the run's attempt that holds `token`: success
    when `error` is None, else a failure retried with backoff or the run's
    death. A repeat of the report already recorded is accepted again;
    RunNotFound or StaleToken otherwise."""
    async with pool.acquire() as conn, conn.transaction():
        if error is None:
            row = await conn.fetchrow(_SUCCEED, run_id, token, worker_id)
        else:
            row = await conn.fetchrow(_FAIL, run_id, token, worker_id, error)
        if row is not None:
            if row["kind"] == "every" and (error is None or row["state"] == "dead"):
                await _insert_next_after(conn, row, row["finished_at"])
            return
        repeat = await conn.fetchrow(
            "SELECT worker_id, outcome, error FROM vesk_attempts WHERE run_id = $1 AND fencing_token = $2",
            run_id, token,
        )
        if repeat is not None and repeat["worker_id"] == worker_id:
            if error is None and repeat["outcome"] == "succeeded":
                return
            if error is not None and repeat["outcome"] == "failed" and repeat["error"] == error:
                return
        if await conn.fetchval("SELECT 1 FROM vesk_runs WHERE id = $1", run_id) is None:
            raise RunNotFound(run_id)
        raise StaleToken(run_id)


_REAP = """
WITH expired AS (
    SELECT id FROM vesk_runs
    WHERE state = 'leased' AND lease_until <= clock_timestamp()
    ORDER BY lease_until
    LIMIT 100
    FOR UPDATE SKIP LOCKED),
done AS (
    UPDATE vesk_runs r
    SET state = CASE WHEN r.attempt < r.max_attempts THEN 'queued' ELSE 'dead' END,
        attempt = CASE WHEN r.attempt < r.max_attempts THEN r.attempt + 1 ELSE r.attempt END,
        due_at = n.t,
        finished_at = CASE WHEN r.attempt < r.max_attempts THEN NULL ELSE n.t END,
        lease_until = NULL, worker_id = NULL, error = 'lease expired'
    FROM expired e, (SELECT clock_timestamp() AS t) n
    WHERE r.id = e.id
    RETURNING r.id, r.timer_name, r.generation, r.task, r.payload, r.max_attempts, r.state, r.due_at,
              r.fencing_token, n.t AS failed_at,
              CASE WHEN r.state = 'queued' THEN r.attempt - 1 ELSE r.attempt END AS failed_attempt),
attempt AS (
    UPDATE vesk_attempts a SET finished_at = d.failed_at, outcome = 'lease expired', error = 'lease expired'
    FROM done d WHERE a.run_id = d.id AND a.fencing_token = d.fencing_token),
timer AS (
    UPDATE vesk_timers t SET last_status = 'DEAD'
    FROM done d WHERE t.name = d.timer_name AND d.state = 'dead'),
events AS (
    INSERT INTO vesk_events (timer_name, ts, event)
    SELECT d.timer_name, d.failed_at, e.event
    FROM done d, LATERAL (
        SELECT 1 AS n, json_build_object('type', 'RUN_FAILED', 'timer_id', d.timer_name, 'run_id', d.id,
                                         'finished_at', vesk_ts(d.failed_at), 'error', 'lease expired',
                                         'attempt', d.failed_attempt) AS event
        UNION ALL
        SELECT 2, CASE WHEN d.state = 'queued'
                  THEN json_build_object('type', 'RUN_RETRYING', 'timer_id', d.timer_name, 'run_id', d.id,
                                         'attempt', d.failed_attempt + 1, 'next_retry_at', vesk_ts(d.due_at))
                  ELSE json_build_object('type', 'RUN_DEAD', 'timer_id', d.timer_name, 'run_id', d.id,
                                         'at', vesk_ts(d.failed_at)) END
    ) e
    ORDER BY e.n)
SELECT d.*, d.failed_at AS finished_at, t.kind, t.cron, t.seconds, t.timezone,
       t.generation AS current_generation,
       CASE WHEN d.state = 'queued' THEN {notify} END AS notified
FROM done d JOIN vesk_timers t ON t.name = d.timer_name
""".replace("{notify}", _NOTIFY.format(task="d.task", due="d.due_at"))


async def reap_expired_leases(pool: asyncpg.Pool) -> int:
    """Runs whose lease ran out go back to the queue, under a new fencing
    token at their next hand-out (or die when they had their last attempt).
    Every replica does this; a run is reaped once whoever gets there first."""
    async with pool.acquire() as conn, conn.transaction():
        rows = await conn.fetch(_REAP)
        for row in rows:
            if row["kind"] == "every" and row["state"] == "dead":
                await _insert_next_after(conn, row, row["finished_at"])
    return len(rows)


async def earliest_lease_end(pool: asyncpg.Pool) -> dt.datetime | None:
    return await pool.fetchval("SELECT min(lease_until) FROM vesk_runs WHERE state = 'leased'")
