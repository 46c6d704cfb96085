"""vesk.cron_next: occurrences of a cron text from the engine's own model."""

import datetime as dt

import pytest

import vesk

UTC = dt.timezone.utc


def at(*fields):
    return dt.datetime(*fields, tzinfo=UTC)


@pytest.mark.parametrize(("args", "kwargs", "expected"), [
    pytest.param(("*/15 * * * *",), {"since": at(2026, 3, 2, 10, 7), "count": 3},
                 [at(2026, 3, 2, 10, 15), at(2026, 3, 2, 10, 30), at(2026, 3, 2, 10, 45)], id="steps"),
    pytest.param(("*/15 * * * *",), {"since": at(2026, 3, 2, 10, 15)}, [at(2026, 3, 2, 10, 30)],
                 id="strictly-after"),
    pytest.param(("*/15 * * * *",), {"since": at(2026, 3, 2, 10, 14, 59, 999999)}, [at(2026, 3, 2, 10, 15)],
                 id="microseconds"),
    # 02:30 does not exist in Berlin on 2026-03-29: that day is passed over.
    pytest.param(("30 2 * * *", "Europe/Berlin"), {"since": at(2026, 3, 28), "count": 2},
                 [at(2026, 3, 28, 1, 30), at(2026, 3, 30, 0, 30)], id="zone-and-dst"),
    pytest.param(("0 9 * * mon",), {"since": dt.datetime(2026, 3, 2, 9, 0, tzinfo=dt.timezone(dt.timedelta(hours=2))),
                                   "count": 1},
                 [at(2026, 3, 2, 9, 0)], id="aware-non-utc-since"),
    pytest.param(("0 0 30 2 *",), {"count": 5}, [], id="never"),
    pytest.param(("0 0 1 1 *",), {"since": at(2100, 6, 1), "count": 3}, [], id="end-of-range"),
    pytest.param(("* * * * *",), {"since": at(2026, 1, 1), "count": 0}, [], id="count-zero"),
])
def test_occurrences(args, kwargs, expected):
    assert vesk.cron_next(*args, **kwargs) == expected
    assert all(d.tzinfo is UTC for d in vesk.cron_next(*args, **kwargs))


def test_default_since_is_now():
    before = dt.datetime.now(UTC)
    [next_minute] = vesk.cron_next("* * * * *")
    assert before < next_minute <= before + dt.timedelta(minutes=1)


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: vesk.cron_next("nope"), ValueError, "invalid cron expression: Invalid expression: Invalid cron expression."),
    (lambda: vesk.cron_next("* * * * *", "Mars/Base"), ValueError, "invalid timezone: Mars/Base"),
    (lambda: vesk.cron_next("nope", "Mars/Base"), ValueError, "invalid timezone: Mars/Base"),  # the zone first
    (lambda: vesk.cron_next("* * * * *", since=dt.datetime(2026, 1, 1)), ValueError,
     "since must be a timezone-aware datetime"),
    (lambda: vesk.cron_next("* * * * *", since="2026-01-01T00:00:00Z"), ValueError,
     "since must be a timezone-aware datetime"),
    (lambda: vesk.cron_next("* * * * *", count=-1), ValueError, "count must not be negative"),
    (lambda: vesk.cron_next("* * * * *", count=10**30), ValueError, "count must be at most 1000000"),
    (lambda: vesk.cron_next("* * * * *", count=1.5), TypeError, "count must be an int"),
    (lambda: vesk.cron_next("* * * * *", count=True), TypeError, "count must be an int"),
    (lambda: vesk.cron_next(5), TypeError, "argument 'expr': 'int' object cannot be converted to 'PyString'"),
])
def test_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error and str(raised.value) == message


def test_a_long_series():
    found = vesk.cron_next("*/5 * * * *", since=at(2026, 1, 1), count=100_000)
    assert len(found) == 100_000 and found[-1] == at(2026, 1, 1) + dt.timedelta(minutes=5 * 100_000)
