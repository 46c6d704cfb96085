"""vesk-server: the scheduling service that `vesk.Client` creates timers on
and `vesk.Worker` takes runs from, with its state in PostgreSQL so that any
number of replicas share one schedule."""

__all__ = ["main"]


def main() -> int:
    from .cli import main as run

    return run()
