"""Human-readable output: local times, "in 5m" / "3h ago", tables sized to
the terminal."""

from __future__ import annotations

import os
import shutil
import sys
from datetime import datetime, timezone


def parse_instant(text: str | None) -> datetime | None:
    """An RFC 3339 instant of the engine ("...Z") as an aware datetime."""
    if not text:
        return None
    try:
        return datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None


def local_time(text: str | None) -> str:
    """The instant in the machine's local time, as systemctl shows it:
    "Sat 2026-12-12 18:00:00 CET"; "-" for none."""
    at = parse_instant(text)
    if at is None:
        return "-" if text is None else text
    return at.astimezone().strftime("%a %Y-%m-%d %H:%M:%S %Z")


def span(seconds: float) -> str:
    """A short length of time: "45s", "5m", "2h 5m", "3d 4h"."""
    seconds = round(abs(seconds))
    days, rest = divmod(seconds, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    if days:
        return f"{days}d {hours}h" if hours else f"{days}d"
    if hours:
        return f"{hours}h {minutes}m" if minutes else f"{hours}h"
    if minutes:
        return f"{minutes}m {secs}s" if secs and minutes < 10 else f"{minutes}m"
    return f"{secs}s"


def relative(text: str | None, now: datetime | None = None) -> str:
    """"in 5m" for an instant ahead, "5m ago" for one behind, "-" for none."""
    at = parse_instant(text)
    if at is None:
        return "-"
    now = now or datetime.now(timezone.utc)
    delta = (at - now).total_seconds()
    if -1 < delta < 1:
        return "now"
    return f"in {span(delta)}" if delta > 0 else f"{span(delta)} ago"


def terminal_width() -> int | None:
    """The width to fit: COLUMNS when set, else the terminal's when output
    goes to one; None (no limit) for a file or a pipe."""
    if not os.environ.get("COLUMNS") and not sys.stdout.isatty():
        return None
    return shutil.get_terminal_size().columns


def shorten(text: str, width: int) -> str:
    if len(text) <= width:
        return text
    return text[: max(width - 1, 0)] + "\u2026" if width > 0 else ""


def table(headers: list[str], rows: list[list[str]], width: int | None, fitting: list[tuple] = ()) -> str:
    """Columns two spaces apart, each as wide as its widest cell. While the
    table is wider than `width`, the steps of `fitting` are taken in order:
    ("shrink", column, narrowest) cuts a column's cells (with an ellipsis)
    down to at most `narrowest` characters less than needed; ("drop",
    column) leaves a column out. Room left over goes back to shrunk
    columns."""
    widths = [max([len(h)] + [len(r[i]) for r in rows]) for i, h in enumerate(headers)]
    shown = list(range(len(headers)))

    def excess() -> int:
        return sum(widths[i] for i in shown) + 2 * (len(shown) - 1) - width

    if width is not None:
        natural = list(widths)
        for step in fitting:
            if excess() <= 0:
                break
            if step[0] == "drop":
                shown.remove(step[1])
            else:
                _, column, narrowest = step
                widths[column] = max(widths[column] - excess(), min(widths[column], narrowest))
        # A column dropped after another was shrunk may have freed more
        # than needed: the shrunk columns take it back.
        for column in shown:
            widths[column] += max(0, min(-excess(), natural[column] - widths[column]))
    lines = []
    for cells in [headers, *rows]:
        lines.append("  ".join(shorten(cells[i], widths[i]).ljust(widths[i]) for i in shown).rstrip())
    return "\n".join(lines)
