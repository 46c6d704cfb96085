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
from dataclasses import dataclass, field
from typing import Any

import asyncpg

from .definitions import UTC, Definition, add_seconds, cron_after, rfc3339, timestamp

# A run made due (inserted, or queued again) is announced to the polls that
# wait in every replica: the caller gets (task, due) pairs to announce once
# the transaction has committed.
Due = tuple[str, dt.datetime]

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
    max_attempts: int, made: list[Due],
) -> None:
    """The occurrence `nominal` of the timer, unless some replica made it
    already."""
    inserted = await conn.fetchval(
        "INSERT INTO vesk_runs (id, timer_name, generation, nominal_at, task, payload, state, max_attempts,"
        " due_at, created_at)"
        " VALUES ($1, $2, $3, $4, $5, $6::json, 'queued', $7, $4, clock_timestamp())"
        " ON CONFLICT (timer_name, generation, nominal_at) DO NOTHING"
        " RETURNING true",
        new_run_id(), timer, generation, nominal, task, payload, max_attempts,
    )
    if inserted:
        made.append((task, nominal))


async def _insert_next_after(conn: asyncpg.Connection, row: Any, since: dt.datetime, made: list[Due]) -> None:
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
                          row["max_attempts"], made)


# ---------------------------------------------------------------------------
# Timers

async def create_timer(pool: asyncpg.Pool, definition: Definition) -> list[Due]:
    """Creates the timer, or replaces its definition when it differs; the
    same definition again changes nothing."""
    payload = definition.payload_text()
    made: list[Due] = []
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
                return made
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
                              definition.max_attempts, made)
    return made



_STATUS_SELECT = """
SELECT t.name, t.task, t.payload, t.kind, t.cron, t.seconds, t.at, t.timezone, t.max_attempts, t.created_at,
       nxt.state AS open_state, nxt.due_at AS open_due, nxt.attempt AS open_attempt,
       last.started_at AS last_started, last.finished_at AS last_finished, last.outcome AS last_outcome,
       last.error AS last_error, last.retry_at AS last_retry_at,
       (SELECT count(*) FROM vesk_attempts a
         WHERE a.timer_name = t.name AND a.attempt > 1
           AND a.started_at > clock_timestamp() - interval '7 days') AS retries
FROM vesk_timers t
LEFT JOIN LATERAL (
    SELECT r.state, r.due_at, r.attempt FROM vesk_runs r
    WHERE r.timer_name = t.name AND r.state IN ('queued', 'leased')
    ORDER BY r.state = 'leased' DESC, r.due_at
    LIMIT 1) nxt ON true
LEFT JOIN LATERAL (
    SELECT a.started_at, a.finished_at, a.outcome, a.error, a.retry_at FROM vesk_attempts a
    WHERE a.timer_name = t.name AND a.finished_at IS NOT NULL
    ORDER BY a.finished_at DESC
    LIMIT 1) last ON true
"""


def _duration_ms(started: dt.datetime, finished: dt.datetime) -> int:
    """An attempt's duration in whole milliseconds, hand-out to report."""
    return int((finished - started).total_seconds() * 1000)


def _last_status(row: Any) -> str | None:
    if row["last_outcome"] is None:
        return None
    if row["last_outcome"] == "succeeded":
        return "OK"
    return "DEAD" if row["last_retry_at"] is None else f"FAILED: {row['last_error']}"


def _status(row: Any) -> dict[str, Any]:
    last_status = _last_status(row)
    if row["open_state"] == "leased":
        state = "running"
    elif row["open_state"] == "queued":
        state = "retrying" if row["open_attempt"] > 1 else "scheduled"
    else:
        state = "dead" if last_status == "DEAD" else "scheduled"
    schedule: dict[str, Any] = {"kind": row["kind"]}
    if row["kind"] == "cron":
        schedule["expr"] = row["cron"]
    elif row["kind"] == "at":
        schedule["at"] = rfc3339(row["at"])
    else:
        schedule["seconds"] = int(row["seconds"])
    duration = None if row["last_finished"] is None else _duration_ms(row["last_started"], row["last_finished"])
    return {
        "id": row["name"],
        "state": state,
        "fn_name": row["task"],
        "last_run_at": rfc3339(row["last_started"]),
        "last_duration_ms": duration,
        "last_status": last_status,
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


def _attempt_entries(row: Any) -> list[tuple[dt.datetime, int, dict[str, Any]]]:
    """The history entries one attempt makes, with their instants and an
    order among entries of the same instant."""
    timer, run = row["timer_name"], row["run_id"]
    made = []
    if row["attempt_number"] == row["first_attempt"]:
        made.append((row["started_at"], 0, {"type": "RUN_DUE", "timer_id": timer, "run_id": run,
                                             "scheduled_at": timestamp(row["nominal_at"])}))
    made.append((row["started_at"], 1, {
        "type": "RUN_STARTED", "timer_id": timer, "run_id": run, "started_at": timestamp(row["started_at"]),
        "attempt": row["attempt_number"], "worker_id": row["worker_id"], "fencing_token": row["fencing_token"],
    }))
    finished = row["finished_at"]
    if row["outcome"] == "succeeded":
        made.append((finished, 2, {"type": "RUN_SUCCEEDED", "timer_id": timer, "run_id": run,
                                   "finished_at": timestamp(finished),
                                   "duration_ms": _duration_ms(row["started_at"], finished)}))
    elif row["outcome"] is not None:
        made.append((finished, 2, {"type": "RUN_FAILED", "timer_id": timer, "run_id": run,
                                   "finished_at": timestamp(finished), "error": row["error"],
                                   "attempt": row["attempt_number"]}))
        if row["retry_at"] is not None:
            made.append((finished, 3, {"type": "RUN_RETRYING", "timer_id": timer, "run_id": run,
                                       "attempt": row["attempt_number"] + 1,
                                       "next_retry_at": timestamp(row["retry_at"])}))
        else:
            made.append((finished, 3, {"type": "RUN_DEAD", "timer_id": timer, "run_id": run,
                                       "at": timestamp(finished)}))
    return made


async def timer_history(pool: asyncpg.Pool, name: str, limit: int) -> list[dict[str, Any]] | None:
    """The last `limit` history entries of the timer, oldest first; None for
    an unknown timer."""
    async with pool.acquire() as conn:
        if await conn.fetchval("SELECT 1 FROM vesk_timers WHERE name = $1", name) is None:
            return None
        changes = await conn.fetch(
            "SELECT ts, event FROM vesk_events WHERE timer_name = $1 ORDER BY id DESC LIMIT $2", name, limit)
        attempts = await conn.fetch(
            "SELECT a.timer_name, a.run_id, a.attempt AS attempt_number, a.worker_id, a.fencing_token,"
            " a.started_at, a.finished_at, a.outcome, a.error, a.retry_at, r.nominal_at,"
            " (SELECT min(b.attempt) FROM vesk_attempts b WHERE b.run_id = a.run_id) AS first_attempt"
            " FROM vesk_attempts a JOIN vesk_runs r ON r.id = a.run_id"
            " WHERE a.timer_name = $1 ORDER BY a.started_at DESC LIMIT $2",
            name, limit,
        )
    entries = [(row["ts"], -1, json.loads(row["event"])) for row in changes]
    for row in attempts:
        entries.extend(_attempt_entries(row))
    entries.sort(key=lambda entry: (entry[0], entry[1]))
    chosen = entries[-limit:] if limit else []
    return [{"event": event, "ts": timestamp(ts), "v": 1} for ts, _, event in chosen]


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


def _earliest_queued(condition: str, lock: str = "", limit: str = "1") -> str:
    """A query of the earliest queued runs (id, task, due_at) of the tasks
    $1 that meet `condition`, at most `limit`: a few steps down each task's
    index."""
    return f"""
    SELECT first.id, first.task, first.due_at
    FROM unnest($1::text[]) AS wanted (task)
    CROSS JOIN LATERAL (
        SELECT id, task, due_at FROM vesk_runs
        WHERE state = 'queued' AND task = wanted.task AND {condition}
        ORDER BY due_at
        LIMIT {limit}
        {lock}) first
    ORDER BY first.due_at
    LIMIT {limit}"""


def _claim_statement(condition: str) -> str:
    """Claims for the polls $2 (worker ids) with leases $3 (seconds), all of
    tasks $1, in one statement: the earliest due runs of the tasks, one per
    poll, the earliest to the first, each leased with a new fencing token and
    its attempt recorded. One row per poll, in order: the run picked for it
    ("picked", null when none was due), the run leased ("id", null when none
    was), and the earliest queued run of the tasks besides those picked (due
    later, or due now and perhaps being claimed elsewhere), which tells the
    polls that wait when to try next.

    Each task's earliest due runs are a few steps down its index (the
    earliest of those win; the others stay locked only until the statement
    ends). "Due" means due when the statement started: statement_timestamp()
    is one value for the whole statement, so the index bounds the scan
    (clock_timestamp() moves while the statement runs and can only filter).
    `condition` may leave picked runs unleased."""
    due_runs = _earliest_queued("due_at <= statement_timestamp()", lock="FOR UPDATE SKIP LOCKED",
                                limit="cardinality($2::text[])")
    return f"""
WITH asks AS (
    SELECT worker, lease, n FROM unnest($2::text[], $3::float8[]) WITH ORDINALITY AS a (worker, lease, n)),
picked AS (
    SELECT id, task, due_at, row_number() OVER (ORDER BY due_at, id) AS n FROM ({due_runs}) due),
claimed AS (
    UPDATE vesk_runs r
    SET state = 'leased', fencing_token = nextval('vesk_fencing_tokens'), worker_id = a.worker,
        leased_at = n.t, lease_until = n.t + make_interval(secs => a.lease)
    FROM picked p JOIN asks a ON a.n = p.n, vesk_timers t, (SELECT clock_timestamp() AS t) n
    WHERE r.id = p.id AND t.name = r.timer_name {condition}
    RETURNING p.n AS ask, r.id, r.timer_name, r.generation, r.nominal_at, r.task, r.payload, r.attempt,
              r.max_attempts, r.fencing_token, r.worker_id, r.leased_at, t.kind, t.cron, t.seconds, t.timezone,
              t.generation AS current_generation),
attempt AS (
    INSERT INTO vesk_attempts (run_id, fencing_token, timer_name, attempt, worker_id, started_at)
    SELECT id, fencing_token, timer_name, attempt, worker_id, leased_at FROM claimed),
later AS ({_earliest_queued("id <> ALL (SELECT id FROM picked)")})
SELECT p.id AS picked, c.*, e.task AS earliest_task, e.due_at AS earliest_due
FROM asks a
LEFT JOIN picked p ON p.n = a.n
LEFT JOIN claimed c ON c.ask = a.n
LEFT JOIN later e ON true
ORDER BY a.n
"""


# Without a transaction to begin and end. The first attempt of a cron
# timer's occurrence is left alone ("picked" set, "id" null): its claim must
# insert the next occurrence in the same transaction, which `vesk.cron_next`
# computes here, not in SQL.
_CLAIM_ALONE = _claim_statement("AND NOT (t.kind = 'cron' AND r.attempt = 1)")

_CLAIM_IN_TRANSACTION = _claim_statement("")


def _handed_out(row: Any) -> dict[str, Any]:
    return {
        "task": row["task"],
        "run_id": row["id"],
        "fencing_token": row["fencing_token"],
        "payload": None if row["payload"] is None else json.loads(row["payload"]),
    }


@dataclass
class Claim:
    run: dict[str, Any] | None = None  # what the worker gets; None when nothing was due
    made: list[Due] = field(default_factory=list)  # runs the claim made due
    # The earliest queued run of the tasks besides those handed out; None
    # when there is none.
    earliest: Due | None = None


async def claim(pool: asyncpg.Pool, tasks: list[str], asks: list[tuple[str, float]]) -> list[Claim]:
    """Hands the earliest due runs of `tasks` to the workers asking (worker
    id, lease in seconds), at most one each, the earliest to the first."""
    workers = [worker for worker, _ in asks]
    leases = [float(lease) for _, lease in asks]
    claims = [Claim() for _ in asks]
    async with pool.acquire() as conn:
        rows = await conn.fetch(_CLAIM_ALONE, tasks, workers, leases)
        for done, row, worker, lease in zip(claims, rows, workers, leases, strict=True):
            if row["earliest_task"] is not None:
                done.earliest = (row["earliest_task"], row["earliest_due"])
            if row["id"] is not None:
                done.run = _handed_out(row)
            elif row["picked"] is not None:
                await _claim_in_transaction(conn, tasks, worker, lease, done)
    return claims


async def _claim_in_transaction(conn: asyncpg.Connection, tasks: list[str], worker: str, lease: float,
                                done: Claim) -> None:
    async with conn.transaction():
        row = (await conn.fetch(_CLAIM_IN_TRANSACTION, tasks, [worker], [lease]))[0]
        if row["id"] is None:
            return
        if row["attempt"] == 1 and row["kind"] == "cron":
            # Occurrences that passed while this one waited are skipped, as
            # a local timer skips those its run outlasts.
            await _insert_next_after(conn, row, max(row["nominal_at"], dt.datetime.now(UTC)), done.made)
    done.run = _handed_out(row)
    # This path does not look further: another run may be due now.
    done.earliest = (row["task"], dt.datetime.now(UTC))


# Success reports ($1 run ids, $2 fencing tokens, $3 worker ids; $4 the ids
# for the next runs) in one statement. One row per report, in order:
# "succeeded" false when the report matched no leased run (a repeat, a stale
# token, an unknown run), else the next run it made due, if any.
_SUCCEED = """
WITH asks AS (
    SELECT * FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[])
        WITH ORDINALITY AS a (id, token, worker, next_id, n)),
done AS (
    UPDATE vesk_runs r
    SET state = 'succeeded', finished_at = clock_timestamp(), lease_until = NULL
    FROM asks a
    WHERE r.id = a.id AND r.state = 'leased' AND r.fencing_token = a.token AND r.worker_id = a.worker
    RETURNING r.id, r.timer_name, r.generation, r.task, r.payload, r.max_attempts, r.fencing_token, r.finished_at,
              a.next_id, a.n),
attempt AS (
    UPDATE vesk_attempts a SET finished_at = d.finished_at, outcome = 'succeeded'
    FROM done d WHERE a.run_id = d.id AND a.fencing_token = d.fencing_token),
-- An `every` timer's next occurrence counts from the end of this run (none
-- beyond the year 9999), made in the same statement as the outcome.
next AS (
    INSERT INTO vesk_runs (id, timer_name, generation, nominal_at, task, payload, state, max_attempts, due_at,
                           created_at)
    SELECT d.next_id, d.timer_name, d.generation, d.finished_at + make_interval(secs => t.seconds::float8), d.task,
           d.payload, 'queued', d.max_attempts, d.finished_at + make_interval(secs => t.seconds::float8),
           clock_timestamp()
    FROM done d JOIN vesk_timers t ON t.name = d.timer_name
    WHERE t.kind = 'every' AND t.generation = d.generation
      AND CASE WHEN t.seconds < 253402300800
               THEN d.finished_at + make_interval(secs => t.seconds::float8) < '10000-01-01T00:00:00Z'
               ELSE false END
    ON CONFLICT (timer_name, generation, nominal_at) DO NOTHING
    RETURNING id, task, due_at)
SELECT d.id IS NOT NULL AS succeeded, x.task, x.due_at
FROM asks a
LEFT JOIN done d ON d.n = a.n
LEFT JOIN next x ON x.id = d.next_id
ORDER BY a.n
"""


async def succeed(pool: asyncpg.Pool, reports: list[tuple[str, int, str]]) -> list[list[Due] | None]:
    """Records the successes (run id, fencing token, worker id) of leased
    runs: for each, the runs it made due, or None when it matched no leased
    run (see `unmatched`)."""
    rows = await pool.fetch(
        _SUCCEED, [run for run, _, _ in reports], [token for _, token, _ in reports],
        [worker for _, _, worker in reports], [new_run_id() for _ in reports],
    )
    return [
        None if not row["succeeded"] else [] if row["task"] is None else [(row["task"], row["due_at"])]
        for row in rows
    ]


# A failure, reported ($4 the error) or a lease that ran out: the next
# attempt is queued after the backoff (at once for a lost lease), or the run
# is dead after its last one.
_FAILURE_UPDATE = """
    UPDATE vesk_runs r
    SET state = CASE WHEN r.attempt < r.max_attempts THEN 'queued' ELSE 'dead' END,
        attempt = CASE WHEN r.attempt < r.max_attempts THEN r.attempt + 1 ELSE r.attempt END,
        due_at = CASE WHEN r.attempt < r.max_attempts THEN n.t + {delay} ELSE r.due_at END,
        finished_at = CASE WHEN r.attempt < r.max_attempts THEN NULL ELSE n.t END,
        lease_until = NULL, worker_id = NULL, error = {error}
    FROM {source} (SELECT clock_timestamp() AS t) n
    WHERE {where}
    RETURNING r.id, r.timer_name, r.generation, r.task, r.payload, r.max_attempts, r.state, r.due_at,
              r.fencing_token, n.t AS finished_at"""

_FAILURE_REST = """
attempt AS (
    UPDATE vesk_attempts a
    SET finished_at = d.finished_at, outcome = {outcome}, error = {error},
        retry_at = CASE WHEN d.state = 'queued' THEN d.due_at END
    FROM done d WHERE a.run_id = d.id AND a.fencing_token = d.fencing_token)
SELECT d.*, t.kind, t.cron, t.seconds, t.timezone, t.generation AS current_generation
FROM done d JOIN vesk_timers t ON t.name = d.timer_name
"""

_FAIL = "WITH done AS (" + _FAILURE_UPDATE.format(
    delay="vesk_backoff(r.attempt)", error="$4", source="",
    where="r.id = $1 AND r.state = 'leased' AND r.fencing_token = $2 AND r.worker_id = $3",
) + ")," + _FAILURE_REST.format(outcome="'failed'", error="$4")

_REAP = """
WITH expired AS (
    SELECT id FROM vesk_runs
    WHERE state = 'leased' AND lease_until <= statement_timestamp()
    ORDER BY lease_until
    LIMIT 100
    FOR UPDATE SKIP LOCKED),
done AS (""" + _FAILURE_UPDATE.format(
    delay="interval '0'", error="'lease expired'", source="expired e,", where="r.id = e.id",
) + ")," + _FAILURE_REST.format(outcome="'lease expired'", error="'lease expired'")


async def _after_outcomes(conn: asyncpg.Connection, rows: list[Any], made: list[Due]) -> None:
    """What follows outcomes: a retry is due; an `every` timer whose run
    ended (succeeded or dead) has its next occurrence."""
    for row in rows:
        if row["state"] == "queued":
            made.append((row["task"], row["due_at"]))
        elif row["kind"] == "every":
            await _insert_next_after(conn, row, row["finished_at"], made)


async def fail(pool: asyncpg.Pool, run_id: str, token: int, worker_id: str, error: str) -> list[Due] | None:
    """Records the failure of the run's attempt that holds `token`: retried
    with backoff, or the run's death. The runs it made due, or None when it
    matched no leased run (see `unmatched`)."""
    made: list[Due] = []
    async with pool.acquire() as conn, conn.transaction():
        row = await conn.fetchrow(_FAIL, run_id, token, worker_id, error)
        if row is None:
            return None
        await _after_outcomes(conn, [row], made)
    return made


async def unmatched(pool: asyncpg.Pool, run_id: str, token: int, worker_id: str, error: str | None) -> None:
    """For a report that matched no leased run: returns when it repeats the
    report recorded for that attempt, else raises RunNotFound or
    StaleToken."""
    async with pool.acquire() as conn:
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


async def reap_expired_leases(pool: asyncpg.Pool) -> list[Due]:
    """Runs whose lease ran out go back to the queue, under a new fencing
    token at their next hand-out (or die when they had their last attempt).
    Every replica does this; a run is reaped once whoever gets there first."""
    made: list[Due] = []
    async with pool.acquire() as conn, conn.transaction():
        await _after_outcomes(conn, await conn.fetch(_REAP), made)
    return made
