"""Versioned schema migrations: the SQL files of migrations/, applied in
order, each in its own transaction together with its entry in
vesk_schema_migrations, so that running `vesk-server migrate` again, or from
two machines at once, applies each file exactly once."""

from __future__ import annotations

import re
from dataclasses import dataclass
from importlib import resources

import asyncpg

# Any constant taken by every migrating process: the second waits for the
# first instead of failing on a half-made table.
_LOCK_KEY = 0x7665_736B_6D69_67  # "veskmig"

_FILE_NAME = re.compile(r"^(\d{4})_([a-z0-9_]+)\.sql$")


@dataclass(frozen=True)
class Migration:
    version: int
    name: str
    sql: str

    @property
    def label(self) -> str:
        """As its file is named, without ".sql": "0001_initial"."""
        return f"{self.version:04d}_{self.name}"


def migrations() -> list[Migration]:
    found = []
    for entry in resources.files("vesk_server").joinpath("migrations").iterdir():
        match = _FILE_NAME.match(entry.name)
        if match:
            found.append(Migration(int(match.group(1)), match.group(2), entry.read_text(encoding="utf-8")))
    found.sort(key=lambda m: m.version)
    versions = [m.version for m in found]
    if versions != list(range(1, len(found) + 1)):
        raise RuntimeError(f"migrations are not numbered 1, 2, 3, ...: {versions}")
    return found


async def applied_versions(conn: asyncpg.Connection) -> set[int]:
    exists = await conn.fetchval("SELECT to_regclass('vesk_schema_migrations') IS NOT NULL")
    if not exists:
        return set()
    return {row["version"] for row in await conn.fetch("SELECT version FROM vesk_schema_migrations")}


async def migrate(conn: asyncpg.Connection) -> list[Migration]:
    """Applies the migrations this database lacks; returns those applied."""
    done = []
    await conn.execute("SELECT pg_advisory_lock($1)", _LOCK_KEY)
    try:
        await conn.execute(
            "CREATE TABLE IF NOT EXISTS vesk_schema_migrations ("
            " version integer PRIMARY KEY, name text NOT NULL,"
            " applied_at timestamptz NOT NULL DEFAULT now())"
        )
        have = await applied_versions(conn)
        for migration in migrations():
            if migration.version in have:
                continue
            async with conn.transaction():
                await conn.execute(migration.sql)
                await conn.execute(
                    "INSERT INTO vesk_schema_migrations (version, name) VALUES ($1, $2)",
                    migration.version,
                    migration.name,
                )
            done.append(migration)
    finally:
        await conn.execute("SELECT pg_advisory_unlock($1)", _LOCK_KEY)
    return done


async def pending(conn: asyncpg.Connection) -> list[Migration]:
    have = await applied_versions(conn)
    return [m for m in migrations() if m.version not in have]
