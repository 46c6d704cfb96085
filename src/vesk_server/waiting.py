"""Polls that wait for a run.

A poll that finds nothing due waits here, outside any transaction, until a
run of one of its tasks may be due: when the earliest queued run of its
tasks falls due, or when some replica makes a run due now (NOTIFY
"vesk_runs" on commit). Each such moment wakes one waiting poll that takes
that task, not all of them; a poll that then claims a run wakes the next,
so a burst of due runs is taken by as many polls as there are runs.
"""

from __future__ import annotations

import asyncio
import heapq
import time
from collections.abc import Iterable


class Waiter:
    __slots__ = ("tasks", "woken")

    def __init__(self, tasks: Iterable[str]) -> None:
        self.tasks = frozenset(tasks)
        self.woken = asyncio.Event()


class Waiting:
    def __init__(self) -> None:
        self._waiters: list[Waiter] = []  # in arrival order
        self._hints: list[tuple[float, str]] = []  # (due, task), a heap
        self._hinted: set[tuple[float, str]] = set()  # what the heap holds, once each
        self._changed = asyncio.Event()
        self._closed = False
        self._timer: asyncio.Task[None] | None = None

    @property
    def closed(self) -> bool:
        return self._closed

    def start(self) -> None:
        self._timer = asyncio.get_running_loop().create_task(self._run())

    async def close(self) -> None:
        """Wakes every waiting poll (they answer "nothing") and takes no
        more."""
        self._closed = True
        for waiter in self._waiters:
            waiter.woken.set()
        self._waiters.clear()
        if self._timer is not None:
            self._timer.cancel()
            try:
                await self._timer
            except asyncio.CancelledError:
                pass

    def due(self, task: str, at: float) -> None:
        """A run of `task` is due at `at` (seconds since 1970)."""
        hint = (at, task)
        if hint in self._hinted:
            return  # several polls saw the same earliest run: one wake-up
        self._hinted.add(hint)
        heapq.heappush(self._hints, hint)
        self._changed.set()

    async def wait(self, tasks: Iterable[str], until: float) -> None:
        """Returns when this poll should try to claim again, or at `until`
        (monotonic seconds)."""
        if self._closed:
            return
        waiter = Waiter(tasks)
        self._waiters.append(waiter)
        try:
            await asyncio.wait_for(waiter.woken.wait(), max(until - time.monotonic(), 0.0))
        except TimeoutError:
            pass
        finally:
            if waiter in self._waiters:
                self._waiters.remove(waiter)

    def _wake_one(self, task: str) -> bool:
        for index, waiter in enumerate(self._waiters):
            if task in waiter.tasks:
                del self._waiters[index]
                waiter.woken.set()
                return True
        return False

    async def _run(self) -> None:
        while True:
            now = time.time()
            while self._hints and self._hints[0][0] <= now:
                hint = heapq.heappop(self._hints)
                self._hinted.discard(hint)
                task = hint[1]
                # A hint for a task no poll here waits for is dropped: a poll
                # claims before it waits, so it finds the run itself.
                self._wake_one(task)
            self._changed.clear()
            delay = self._hints[0][0] - time.time() if self._hints else None
            try:
                if delay is None:
                    await self._changed.wait()
                elif delay > 0:
                    await asyncio.wait_for(self._changed.wait(), delay)
            except TimeoutError:
                pass
