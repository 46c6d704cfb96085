"""How late this machine wakes a process that sleeps 1 ms, with nothing else
of ours running: the floor under every latency the service can reach here.

    python bench/loop_jitter.py [--seconds 10]

A wake-up more than 5 ms late is a stall of the machine (the virtual CPU
not running us), not of the service; the figures show how many such stalls
come, how long they last, and what share of the time they take.
"""

from __future__ import annotations

import argparse
import time


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10.0)
    args = parser.parse_args()
    end = time.monotonic() + args.seconds
    lateness: list[float] = []
    while time.monotonic() < end:
        started = time.perf_counter()
        time.sleep(0.001)
        lateness.append((time.perf_counter() - started - 0.001) * 1000)
    stalls = sorted(late for late in lateness if late > 5)
    ordered = sorted(lateness)
    print(f"{len(lateness)} sleeps of 1 ms in {args.seconds:.0f} s: late by p50 {ordered[len(ordered) // 2]:.2f} ms, "
          f"p99 {ordered[int(len(ordered) * 0.99)]:.2f} ms, max {ordered[-1]:.1f} ms")
    if stalls:
        print(f"{len(stalls)} stalls over 5 ms (median {stalls[len(stalls) // 2]:.1f} ms), "
              f"{sum(stalls) / (args.seconds * 1000) * 100:.1f}% of the time")
    else:
        print("no stall over 5 ms")


if __name__ == "__main__":
    main()
