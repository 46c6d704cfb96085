"""`vesk-server`: the scheduling service for `vesk.Client` and `vesk.Worker`.

    vesk-server migrate --database URL
    vesk-server --database URL --token-file FILE [--listen HOST:PORT] ...
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import sys
from collections.abc import AsyncIterator
from typing import Any

DEFAULT_LISTEN = "127.0.0.1:8080"


class Refusal(Exception):
    """A reason not to start, told on one line."""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vesk-server",
        description="The scheduling service for vesk.Client and vesk.Worker, on PostgreSQL.",
        epilog="Run `vesk-server migrate` once per database (and after each upgrade) before serving.",
    )
    parser.add_argument(
        "command", nargs="?", choices=["serve", "migrate"], default="serve",
        help="serve (the default) or migrate: apply the schema migrations the database lacks",
    )
    parser.add_argument(
        "--database", metavar="URL", default=os.environ.get("VESK_DATABASE_URL"),
        help="PostgreSQL connection URL, e.g. postgresql://user@host:5432/vesk (default: $VESK_DATABASE_URL)",
    )
    parser.add_argument("--listen", metavar="HOST:PORT", default=DEFAULT_LISTEN, help=f"default {DEFAULT_LISTEN}")
    parser.add_argument(
        "--token-file", metavar="FILE",
        help="file holding the bearer token clients must send (default: $VESK_SERVER_TOKEN); required",
    )
    parser.add_argument(
        "--poll-hold", metavar="SECONDS", type=float, default=2.0,
        help="how long a worker's poll waits for a run before answering null (default 2)",
    )
    parser.add_argument(
        "--min-lease", metavar="SECONDS", type=float, default=300.0,
        help="the shortest lease a run is handed out with, whatever the worker asks (default 300)",
    )
    parser.add_argument(
        "--max-lease", metavar="SECONDS", type=float, default=None,
        help="the longest lease a run is handed out with (default: no limit)",
    )
    parser.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate chain (PEM)")
    parser.add_argument("--tls-key", metavar="FILE", help="the private key of --tls-cert (PEM)")
    parser.add_argument("--pool-size", metavar="N", type=int, default=16, help="database connections (default 16)")
    parser.add_argument(
        "--log-level", default="info", choices=["debug", "info", "warning", "error"],
        help="debug logs one line per request (default info)",
    )
    return parser


def _listen_address(text: str) -> tuple[str, int]:
    host, colon, port = text.rpartition(":")
    if not colon or not host or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise Refusal(f"--listen must be HOST:PORT, got {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def _token(path: str | None) -> str:
    if path is not None:
        try:
            with open(path, encoding="utf-8") as file:
                token = file.read().strip()
        except (OSError, UnicodeDecodeError) as problem:
            raise Refusal(f"cannot read the token file {path}: {problem}") from None
        if not token:
            raise Refusal(f"the token file {path} is empty")
        return token
    token = os.environ.get("VESK_SERVER_TOKEN", "").strip()
    if not token:
        raise Refusal("no token: give --token-file FILE or set VESK_SERVER_TOKEN (a service without one would take orders from anyone)")
    return token


def _check_settings(args: argparse.Namespace) -> None:
    if not args.database:
        raise Refusal("no database: give --database URL or set VESK_DATABASE_URL")
    for name in ("poll_hold", "min_lease"):
        value = getattr(args, name)
        if not value >= 0 or value == float("inf"):
            raise Refusal(f"--{name.replace('_', '-')} must be a non-negative number of seconds")
    if args.max_lease is not None and not (0 < args.max_lease < float("inf")):
        raise Refusal("--max-lease must be a positive number of seconds")
    if args.pool_size < 2:
        raise Refusal("--pool-size must be at least 2")
    if (args.tls_cert is None) != (args.tls_key is None):
        raise Refusal("--tls-cert and --tls-key go together")


@contextlib.asynccontextmanager
async def _connection(database: str) -> AsyncIterator[Any]:
    import asyncpg

    try:
        conn = await asyncpg.connect(database, timeout=10)
    except (OSError, asyncpg.PostgresError, asyncpg.InterfaceError, ValueError, TimeoutError) as problem:
        raise Refusal(f"cannot connect to the database: {problem}") from None
    try:
        yield conn
    finally:
        await conn.close()


async def _migrate(database: str) -> None:
    from .migrate import migrate

    async with _connection(database) as conn:
        applied = await migrate(conn)
    for migration in applied:
        print(f"applied {migration.label}")
    if not applied:
        print("the database is up to date")


async def _check_schema(database: str) -> None:
    from .migrate import pending

    async with _connection(database) as conn:
        missing = await pending(conn)
    if missing:
        names = ", ".join(m.label for m in missing)
        raise Refusal(f"the database lacks migrations ({names}): run `vesk-server migrate` first")


def _serve(args: argparse.Namespace) -> None:
    import uvicorn

    from . import logs
    from .app import Settings, make_app

    host, port = _listen_address(args.listen)
    settings = Settings(
        database=args.database, token=_token(args.token_file), poll_hold=args.poll_hold,
        min_lease=args.min_lease, max_lease=args.max_lease, pool_size=args.pool_size,
    )
    asyncio.run(_check_schema(args.database))
    logs.configure(args.log_level)
    app = make_app(settings)
    config = uvicorn.Config(
        app, host=host, port=port, log_config=None, access_log=False, lifespan="on",
        ssl_certfile=args.tls_cert, ssl_keyfile=args.tls_key, timeout_graceful_shutdown=30,
        server_header=False, proxy_headers=False,
    )

    class Server(uvicorn.Server):
        def handle_exit(self, sig: int, frame: Any) -> None:
            # Open polls answer null at once instead of holding the exit up.
            app.service.stop_polls_soon()
            super().handle_exit(sig, frame)

    Server(config).run()


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        _check_settings(args)
        if args.command == "migrate":
            asyncio.run(_migrate(args.database))
        else:
            _serve(args)
    except Refusal as refusal:
        print(f"vesk-server: {refusal}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


def run() -> None:
    """The console script."""
    sys.exit(main())
