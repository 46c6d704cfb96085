"""async def timers on the program's own event loop."""

import asyncio
import threading
import time

import pytest

import vesk


async def wait_until(predicate, limit=15.0):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline
        await asyncio.sleep(0.01)


@pytest.mark.parametrize("how", ["astart", "astart through a replaced start", "start inside the loop"])
def test_loop_bound_objects_work_in_a_timer(tmp_path, monkeypatch, how):
    started = []
    if how == "astart through a replaced start":
        # A wrapper that calls the real start from astart's worker thread,
        # as a program's instrumentation would: the loop is still astart's.
        real_start = vesk.start
        monkeypatch.setattr(vesk, "start", lambda *args: started.append(args) or real_start(*args))

    async def main():
        lock = asyncio.Lock()
        queue = asyncio.Queue()
        threads = []

        async def job():
            threads.append(threading.get_ident())
            async with lock:  # held by main below: waits on this loop
                await queue.put("done")

        vesk.schedule("job", fn=job, every="1h")
        if how.startswith("astart"):
            await vesk.astart(str(tmp_path))
        else:
            vesk.start(str(tmp_path))
        try:
            async with lock:
                await vesk.atrigger("job")
                await asyncio.sleep(0.2)  # the run waits for the lock meanwhile
            assert await asyncio.wait_for(queue.get(), 15) == "done"
            await wait_until(lambda: vesk.status("job")["last_status"] == "OK")
            assert threads == [threading.get_ident()]  # on this loop's thread
        finally:
            await vesk.ashutdown()

    asyncio.run(main())
    assert started == ([(str(tmp_path),)] if how == "astart through a replaced start" else [])


def test_a_failure_on_the_loop_is_the_runs_failure(tmp_path):
    async def main():
        async def job():
            await asyncio.sleep(0)
            raise TimeoutError("upstream took too long")

        vesk.schedule("job", fn=job, every="1h", max_attempts=1)
        await vesk.astart(str(tmp_path))
        try:
            await vesk.atrigger("job")
            await wait_until(lambda: vesk.status("job")["last_status"] == "DEAD")
        finally:
            await vesk.ashutdown()

    asyncio.run(main())
    vesk.start(str(tmp_path))
    try:
        failed = [e["event"] for e in vesk.history("job") if e["event"]["type"] == "RUN_FAILED"]
        assert [e["error"] for e in failed] == ["TimeoutError: upstream took too long"]
    finally:
        vesk.shutdown()


def test_after_the_loop_ended_a_private_loop_runs_the_coroutine(tmp_path):
    loops = []

    async def job():
        loops.append(asyncio.get_running_loop())

    async def main():
        vesk.schedule("job", fn=job, every="1h")
        await vesk.astart(str(tmp_path))
        return asyncio.get_running_loop()

    app_loop = asyncio.run(main())  # returns with the engine still running; the loop is closed
    try:
        vesk.trigger("job")
        deadline = time.monotonic() + 15
        while vesk.status("job")["last_status"] != "OK":
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert loops and loops[0] is not app_loop
    finally:
        vesk.shutdown()


def test_an_aiohttp_session_of_the_program(tmp_path):
    aiohttp = pytest.importorskip("aiohttp")
    from aiohttp import web

    async def main():
        async def hello(request):
            return web.Response(text="hello")

        app = web.Application()
        app.router.add_get("/", hello)
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        bodies = []
        async with aiohttp.ClientSession() as session:
            async def fetch():
                async with session.get(f"http://127.0.0.1:{port}/", timeout=aiohttp.ClientTimeout(total=10)) as r:
                    bodies.append(await r.text())

            vesk.schedule("fetch", fn=fetch, every="1h")
            await vesk.astart(str(tmp_path))
            try:
                await vesk.atrigger("fetch")
                await wait_until(lambda: vesk.status("fetch")["last_status"] is not None)
                assert vesk.status("fetch")["last_status"] == "OK"
            finally:
                await vesk.ashutdown()
        await runner.cleanup()
        return bodies

    assert asyncio.run(main()) == ["hello"]
