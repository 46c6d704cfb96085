"""vesk.cron_next side by side with croniter (pip install croniter), in one
run: 10,000 occurrences in one call, and one next occurrence per call.

    python bench/cron_next_bench.py

croniter reads day-of-week numbers the Unix way (0 or 7 = Sunday) and vesk
with 1 = Sunday, so expressions with numbered week days are not compared
for equality.
"""

import datetime as dt
import time
import zoneinfo

from croniter import croniter

import vesk

ZONE = "Europe/Paris"
SINCE = dt.datetime(2026, 12, 12, tzinfo=dt.timezone.utc)
COUNT = 10_000
SINGLE = 2_000


def timed(call, repeat=1):
    started = time.perf_counter()
    for _ in range(repeat):
        result = call()
    return (time.perf_counter() - started) / repeat, result


def main():
    zone = zoneinfo.ZoneInfo(ZONE)
    print(f"zone {ZONE}, since {SINCE.isoformat()}")
    for expr, comparable in [("*/5 * * * *", True), ("30 2 * * 1-5", False), ("0 9 1 * *", True)]:
        ours_many, ours = timed(lambda: vesk.cron_next(expr, ZONE, SINCE, COUNT))
        walker = croniter(expr, SINCE.astimezone(zone))
        theirs_many, theirs = timed(lambda: [walker.get_next(dt.datetime) for _ in range(len(ours))])
        ours_one, _ = timed(lambda: vesk.cron_next(expr, ZONE, SINCE), SINGLE)
        theirs_one, _ = timed(lambda: croniter(expr, SINCE.astimezone(zone)).get_next(dt.datetime), SINGLE)
        same = "" if not comparable else (
            ", same instants" if [t.astimezone(dt.timezone.utc) for t in theirs] == ours else ", DIFFERENT instants")
        print(f"{expr!r}: {len(ours)} occurrences: vesk {ours_many / len(ours) * 1e6:.2f} us each, croniter "
              f"{theirs_many / len(ours) * 1e6:.1f} us each ({theirs_many / ours_many:.0f}x); one next: vesk "
              f"{ours_one * 1e6:.1f} us, croniter {theirs_one * 1e6:.1f} us ({theirs_one / ours_one:.0f}x){same}")


if __name__ == "__main__":
    main()
