"""What a timer creation body means: checked with the module's own rules and
texts (those of a local `vesk.schedule`), and the instants the timer's runs
fall due, from the module's own timer model."""

from __future__ import annotations

import datetime as dt
import json
from dataclasses import dataclass
from typing import Any

import vesk

UTC = dt.timezone.utc


class BadRequest(ValueError):
    """A request the service refuses as it stands (400)."""


# Characters that the clients put into request paths unescaped: a name with
# one of these could be created but never addressed again.
_UNADDRESSABLE = set("/?#%") | {chr(c) for c in range(0x21)} | {"\x7f"}


@dataclass(frozen=True)
class Definition:
    name: str
    task: str
    payload: Any  # the JSON value, None for null
    kind: str  # "cron", "every", "after" or "at"
    cron: str | None
    seconds: int | None
    at: dt.datetime | None
    timezone: str
    max_attempts: int

    def same_as(self, row: Any) -> bool:
        """Whether a stored timer row has this definition (a creation that
        changes nothing)."""
        return (
            row["task"] == self.task
            and _payload_of(row["payload"]) == self.payload
            and row["kind"] == self.kind
            and row["cron"] == self.cron
            and (None if row["seconds"] is None else int(row["seconds"])) == self.seconds
            and row["at"] == self.at
            and row["timezone"] == self.timezone
            and row["max_attempts"] == self.max_attempts
        )

    def payload_text(self) -> str:
        return json.dumps(self.payload, separators=(",", ":"), ensure_ascii=False)

    def first_due(self, now: dt.datetime) -> dt.datetime | None:
        """When the timer, created at `now`, first falls due; None when never
        (a past instant, a cron text without a further occurrence)."""
        if self.kind == "cron":
            return cron_after(self.cron, self.timezone, now)
        if self.kind == "at":
            return self.at if self.at > now else None
        # "every" and "after" both count from the creation.
        return add_seconds(now, self.seconds)


def _payload_of(stored: str | None) -> Any:
    return None if stored is None else json.loads(stored)


def parse_creation(body: Any) -> Definition:
    """The definition a creation body asks for, or BadRequest with the text
    the local `schedule()` gives for the same arguments."""
    if not isinstance(body, dict):
        raise BadRequest("the request body must be a JSON object")
    name = body.get("name")
    if not isinstance(name, str) or not name:
        raise BadRequest("name must be a non-empty string")
    if any(ch in _UNADDRESSABLE for ch in name):
        raise BadRequest(f"timer name cannot hold white space, control characters or any of / ? # %: {name!r}")
    task = body.get("task")
    if not isinstance(task, str) or not task:
        raise BadRequest("task must be a non-empty string")

    # Null stands for an argument not given: the clients send every key.
    arguments = {
        key: body[key]
        for key in ("cron", "every", "after", "at", "timezone", "max_attempts")
        if body.get(key) is not None
    }
    try:
        checked = vesk._check_timer(**arguments)
    except (ValueError, TypeError, OverflowError) as error:
        raise BadRequest(str(error)) from None
    return Definition(
        name=name,
        task=task,
        payload=body.get("payload"),
        kind=checked["kind"],
        cron=checked.get("cron"),
        seconds=checked.get("seconds"),
        at=checked.get("at"),
        timezone=checked["timezone"],
        max_attempts=checked["max_attempts"],
    )


def cron_after(expr: str, timezone: str, since: dt.datetime) -> dt.datetime | None:
    found = vesk.cron_next(expr, timezone, since, 1)
    return found[0] if found else None


def add_seconds(at: dt.datetime, seconds: int) -> dt.datetime | None:
    """`at` plus `seconds`, None beyond the representable dates (such a
    timer has no next run)."""
    try:
        return at + dt.timedelta(seconds=seconds)
    except OverflowError:
        return None


def rfc3339(at: dt.datetime | None) -> str | None:
    """The status form of an instant: RFC 3339 in UTC ending in "+00:00"."""
    return None if at is None else at.astimezone(UTC).isoformat()


def timestamp(at: dt.datetime) -> str:
    """The history form of an instant: UTC, "Z", milli- or microsecond
    digits only when there are any."""
    at = at.astimezone(UTC)
    text = at.strftime("%Y-%m-%dT%H:%M:%S")
    micros = at.microsecond
    if micros:
        text += f".{micros // 1000:03d}" if micros % 1000 == 0 else f".{micros:06d}"
    return text + "Z"
