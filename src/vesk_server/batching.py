"""Many requests, few statements.

Under load, every claim and every success report would be a statement and a
commit of its own, and each commit waits for the disk. A `Batcher` lets
requests that arrive while earlier ones are being written go together: one
statement, one commit for all of them. A request that finds a flush slot
free goes at once, alone, so a quiet service adds no delay; a busy one makes
larger batches by itself.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, Hashable, Sequence
from typing import Any, Generic, TypeVar

Item = TypeVar("Item")
Result = TypeVar("Result")


class Batcher(Generic[Item, Result]):
    """Calls `flush(key, items)` for the items submitted under the same key,
    at most `slots` flushes at a time and at most `largest` items in one;
    `flush` answers one result per item, in order, or raises for them all."""

    def __init__(
        self,
        flush: Callable[[Any, list[Item]], Awaitable[Sequence[Result]]],
        slots: int,
        largest: int,
    ) -> None:
        self._flush = flush
        self._slots = slots
        self._largest = largest
        self._busy = 0
        # key -> items waiting with the futures of their submitters, in
        # arrival order; keys in the order they first waited.
        self._waiting: dict[Hashable, list[tuple[Item, asyncio.Future[Result]]]] = {}
        self._flushing: set[asyncio.Task[None]] = set()

    async def submit(self, key: Hashable, item: Item) -> Result:
        future: asyncio.Future[Result] = asyncio.get_running_loop().create_future()
        # Read even when the submitter went away, so that a failure is not
        # reported again as never retrieved.
        future.add_done_callback(lambda done: done.cancelled() or done.exception())
        self._waiting.setdefault(key, []).append((item, future))
        if self._busy < self._slots:
            self._busy += 1
            task = asyncio.get_running_loop().create_task(self._drain())
            self._flushing.add(task)
            task.add_done_callback(self._flushing.discard)
        # The flush goes on when this request is cancelled (its client went
        # away): the others in its batch still need their answers.
        return await asyncio.shield(future)

    async def _drain(self) -> None:
        try:
            while self._waiting:
                key = next(iter(self._waiting))
                queue = self._waiting[key]
                batch, rest = queue[: self._largest], queue[self._largest:]
                if rest:
                    # Behind the other keys, so that one busy key does not
                    # starve them.
                    del self._waiting[key]
                    self._waiting[key] = rest
                else:
                    del self._waiting[key]
                await self._run(key, batch)
        finally:
            self._busy -= 1

    async def _run(self, key: Hashable, batch: list[tuple[Item, asyncio.Future[Result]]]) -> None:
        try:
            results = await self._flush(key, [item for item, _ in batch])
            if len(results) != len(batch):
                raise RuntimeError(f"a flush of {len(batch)} items answered {len(results)}")
        except Exception as problem:
            for _, future in batch:
                if not future.done():
                    future.set_exception(problem)
            return
        except BaseException:
            for _, future in batch:
                future.cancel()
            raise
        for (_, future), result in zip(batch, results):
            if not future.done():
                future.set_result(result)
