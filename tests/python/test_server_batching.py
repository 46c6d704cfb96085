"""Claims and success reports of vesk-server that go to PostgreSQL together:
the batcher on its own, and the batched statements on a real database."""

import asyncio
import datetime as dt

import asyncpg
import pytest

from vesk_server import store
from vesk_server.batching import Batcher
from vesk_server.definitions import parse_creation


class Recorder:
    """A flush that answers item * 10 (or fails for an item of "boom") and
    keeps the batches it saw; each flush waits until it is let go."""

    def __init__(self) -> None:
        self.batches: list[tuple[object, list[object]]] = []
        self.go = asyncio.Event()

    async def __call__(self, key, items):
        self.batches.append((key, list(items)))
        await self.go.wait()
        if "boom" in items:
            raise ValueError("flush failed")
        return [item * 10 for item in items]


def run(coroutine):
    return asyncio.run(coroutine)


def test_requests_that_come_during_a_flush_go_together_in_the_next():
    async def scenario():
        flush = Recorder()
        batcher = Batcher(flush, slots=1, largest=64)
        first = asyncio.create_task(batcher.submit("k", 1))
        await asyncio.sleep(0)
        later = [asyncio.create_task(batcher.submit("k", n)) for n in (2, 3, 4)]
        await asyncio.sleep(0)
        flush.go.set()
        return await asyncio.gather(first, *later), flush.batches

    results, batches = run(scenario())
    assert results == [10, 20, 30, 40]
    assert batches == [("k", [1]), ("k", [2, 3, 4])]


def test_keys_are_flushed_apart_and_a_large_queue_is_split():
    async def scenario():
        flush = Recorder()
        batcher = Batcher(flush, slots=1, largest=2)
        submitted = [asyncio.create_task(batcher.submit(key, n)) for key, n in
                     [("a", 1), ("a", 2), ("a", 3), ("b", 4), ("a", 5)]]
        await asyncio.sleep(0)
        flush.go.set()
        return await asyncio.gather(*submitted), flush.batches

    results, batches = run(scenario())
    assert results == [10, 20, 30, 40, 50]
    # "a" had more than two waiting: its rest goes behind "b".
    assert batches == [("a", [1, 2]), ("b", [4]), ("a", [3, 5])]


def test_a_failed_flush_fails_its_batch_only():
    async def scenario():
        flush = Recorder()
        batcher = Batcher(flush, slots=1, largest=64)
        first = [asyncio.create_task(batcher.submit("k", item)) for item in ("boom", 1)]
        await asyncio.sleep(0)
        flush.go.set()
        failed = await asyncio.gather(*first, return_exceptions=True)
        return failed, await batcher.submit("k", 7)

    failed, after = run(scenario())
    assert [type(f) for f in failed] == [ValueError, ValueError]
    assert after == 70


def test_a_request_that_goes_away_leaves_its_batch_whole():
    async def scenario():
        flush = Recorder()
        batcher = Batcher(flush, slots=1, largest=64)
        gone = asyncio.create_task(batcher.submit("k", 1))
        stays = asyncio.create_task(batcher.submit("k", 2))
        await asyncio.sleep(0)
        gone.cancel()
        await asyncio.sleep(0)
        flush.go.set()
        return await stays, flush.batches, gone.cancelled()

    result, batches, cancelled = run(scenario())
    assert (result, batches, cancelled) == (20, [("k", [1, 2])], True)


def test_slots_bound_the_flushes_under_way():
    async def scenario():
        flush = Recorder()
        batcher = Batcher(flush, slots=2, largest=1)
        submitted = [asyncio.create_task(batcher.submit("k", n)) for n in range(1, 6)]
        await asyncio.sleep(0.01)
        under_way = len(flush.batches)
        flush.go.set()
        await asyncio.gather(*submitted)
        return under_way, len(flush.batches)

    assert run(scenario()) == (2, 5)


# ---------------------------------------------------------------------------
# The batched statements


async def _with_pool(url, body):
    pool = await asyncpg.create_pool(url, min_size=1, max_size=2)
    try:
        return await body(pool)
    finally:
        await pool.close()


async def _timer(pool, name, **fields):
    await store.create_timer(pool, parse_creation({"name": name, "task": "job", **fields}))


async def _make_all_due(pool):
    await pool.execute("UPDATE vesk_runs SET due_at = clock_timestamp() - interval '1 hour' * (ascii(right(timer_name, 1)) - 96)"
                       " WHERE state = 'queued'")


def test_a_batch_of_claims_hands_each_poll_its_own_run_earliest_first(database):
    async def body(pool):
        for name in ("a", "b", "c"):
            await _timer(pool, name, every="1h")
        await _make_all_due(pool)  # c is the most overdue, then b, then a
        asks = [("w1", 30.0), ("w2", 600.0), ("w3", 30.0), ("w4", 30.0)]
        claims = await store.claim(pool, ["job"], asks)
        leases = {row["worker_id"]: row["lease"] for row in await pool.fetch(
            "SELECT worker_id, extract(epoch FROM lease_until - leased_at) AS lease FROM vesk_runs"
            " WHERE state = 'leased'")}
        timers = {row["id"]: row["timer_name"] for row in await pool.fetch("SELECT id, timer_name FROM vesk_runs")}
        return claims, leases, timers

    claims, leases, timers = run(_with_pool(database, body))
    handed = [claim.run for claim in claims]
    assert [timers[run["run_id"]] for run in handed[:3]] == ["c", "b", "a"]
    assert handed[3] is None
    tokens = [run["fencing_token"] for run in handed[:3]]
    assert len(set(tokens)) == 3
    assert leases == {"w1": 30, "w2": 600, "w3": 30}
    # Nothing else is queued now but the next occurrences, an hour away.
    assert claims[3].earliest is None


def test_a_cron_run_in_a_batch_of_claims_brings_its_next_occurrence(database):
    async def body(pool):
        await _timer(pool, "a", cron="0 * * * *")
        await _timer(pool, "b", every="1h")
        await _make_all_due(pool)
        claims = await store.claim(pool, ["job"], [("w1", 30.0), ("w2", 30.0)])
        queued = await pool.fetch("SELECT timer_name FROM vesk_runs WHERE state = 'queued' ORDER BY timer_name")
        return claims, [row["timer_name"] for row in queued]

    claims, queued = run(_with_pool(database, body))
    assert all(claim.run is not None for claim in claims)
    assert claims[0].run["run_id"] != claims[1].run["run_id"]
    assert queued == ["a"]  # the cron timer's next occurrence; b's comes when its run ends


def test_a_batch_of_successes_counts_only_the_current_holders(database):
    async def body(pool):
        for name in ("a", "b", "c"):
            await _timer(pool, name, every="1h")
        await _make_all_due(pool)
        claims = await store.claim(pool, ["job"], [("w1", 30.0), ("w2", 30.0), ("w3", 30.0)])
        a, b, c = (claim.run for claim in claims)
        first = await store.succeed(pool, [
            (a["run_id"], a["fencing_token"], "w1"),
            (b["run_id"], b["fencing_token"] - 1, "w2"),  # stale token
            (c["run_id"], c["fencing_token"], "someone else"),
            (a["run_id"], a["fencing_token"], "w1"),  # the same report twice in one batch
        ])
        again = await store.succeed(pool, [(a["run_id"], a["fencing_token"], "w1")])
        await store.unmatched(pool, a["run_id"], a["fencing_token"], "w1", None)  # a repeat: accepted
        with pytest.raises(store.StaleToken):
            await store.unmatched(pool, b["run_id"], b["fencing_token"] - 1, "w2", None)
        with pytest.raises(store.RunNotFound):
            await store.unmatched(pool, "run_nothing", 1, "w2", None)
        states = {row["state"] for row in await pool.fetch("SELECT state FROM vesk_runs WHERE id = ANY($1)",
                                                           [b["run_id"], c["run_id"]])}
        return first, again, states

    first, again, states = run(_with_pool(database, body))
    made, stale, other_worker, twice = first
    assert [task for task, _ in made] == ["job"]  # the next occurrence, an hour after the end
    assert made[0][1] > dt.datetime.now(dt.timezone.utc) + dt.timedelta(minutes=59)
    assert (stale, other_worker, twice) == (None, None, None)
    assert again == [None]
    assert states == {"leased"}
