"""Waiting for something that another thread or process brings about."""

import time


def wait_for(predicate, what="the condition", deadline_s=15.0, pause_s=0.02):
    """Polls `predicate` until it returns something true, and returns that;
    fails the test after `deadline_s` seconds, naming `what` it waited for."""
    deadline = time.monotonic() + deadline_s
    while not (result := predicate()):
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(pause_s)
    return result
