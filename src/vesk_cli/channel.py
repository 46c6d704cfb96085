"""Talking to a running engine over its control channel.

One request per connection: the token from `vesk.token` wraps the request,
the engine answers with one line. The Unix socket `vesk.sock` is tried
first; the loopback port written in `vesk.port` is the fallback.
"""

from __future__ import annotations

import json
import os
import socket
from pathlib import Path

# Long enough for a compaction of a large table; an engine that says nothing
# for this long is not answering.
REPLY_TIMEOUT = 60.0
MAX_REPLY = 256 * 1024 * 1024


class NoEngine(Exception):
    """No engine answers in the data directory (or directories) tried."""


class Refused(Exception):
    """The engine answered with an error: the operation was not done."""


class Stopped(Exception):
    """The engine has stopped (its program goes on, and so does the channel):
    nothing it says is current and nothing asked of it is done. `data` is
    what it answered (None for an error reply), `reason` why it stopped."""

    def __init__(self, reason: str, data):
        super().__init__(reason)
        self.reason = reason
        self.data = data


def candidate_dirs(explicit: str | None) -> list[Path]:
    """The data directories to try, in order: the one given, else VESK_HOME,
    else ./.vesk and then ~/.vesk."""
    if explicit is not None:
        return [Path(explicit)]
    home = os.environ.get("VESK_HOME")
    if home:
        return [Path(home)]
    dirs = [Path(".vesk")]
    user_home = os.environ.get("HOME")
    if user_home:
        dirs.append(Path(user_home) / ".vesk")
    return dirs


def _connect(data_dir: Path) -> socket.socket:
    """A connection to the engine of `data_dir`, or NoEngine saying what failed."""
    tried = []
    sock_path = data_dir / "vesk.sock"
    if sock_path.exists():
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.settimeout(REPLY_TIMEOUT)
        try:
            conn.connect(str(sock_path))
            return conn
        except OSError as error:
            conn.close()
            tried.append(f"vesk.sock: {error.strerror or error}")
    else:
        tried.append("vesk.sock: not found")
    port_path = data_dir / "vesk.port"
    try:
        address = port_path.read_text().strip()
    except OSError as error:
        tried.append(f"vesk.port: {error.strerror or error}")
        raise NoEngine("; ".join(tried)) from None
    host, _, port = address.rpartition(":")
    host = host[1:-1] if host.startswith("[") else host
    try:
        return socket.create_connection((host, int(port)), timeout=REPLY_TIMEOUT)
    except (OSError, ValueError) as error:
        tried.append(f"vesk.port {address}: {getattr(error, 'strerror', None) or error}")
        raise NoEngine("; ".join(tried)) from None


def _read_token(data_dir: Path) -> str:
    path = data_dir / "vesk.token"
    try:
        return path.read_text().strip()
    except OSError as error:
        raise NoEngine(f"vesk.token: {error.strerror or error}") from None


def request(data_dir: Path, inner: dict):
    """The data of the engine's answer to `inner`; Refused for an error reply,
    Stopped for any answer of a stopped engine."""
    if not data_dir.is_dir():
        raise NoEngine("no such directory")
    with _connect(data_dir) as conn:
        token = _read_token(data_dir)
        line = json.dumps({"cmd": "auth", "token": token, "inner": inner}).encode() + b"\n"
        try:
            conn.sendall(line)
            reply = bytearray()
            while not reply.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                reply += chunk
                if len(reply) > MAX_REPLY:
                    raise NoEngine(f"the reply is larger than {MAX_REPLY} bytes")
        except TimeoutError:
            raise NoEngine(f"no reply within {REPLY_TIMEOUT:g} s") from None
        except OSError as error:
            raise NoEngine(str(error.strerror or error)) from None
    if not reply:
        raise NoEngine("the engine closed the connection without a reply")
    try:
        answer = json.loads(reply)
    except ValueError:
        raise NoEngine("the reply is not JSON") from None
    if not isinstance(answer, dict) or answer.get("status") not in ("ok", "error"):
        raise NoEngine("the reply is not a control channel reply")
    # Engines that know it add "stopped" to every answer once they stopped.
    if isinstance(answer.get("stopped"), str):
        raise Stopped(answer["stopped"], answer.get("data") if answer["status"] == "ok" else None)
    if answer["status"] == "error":
        raise Refused(str(answer.get("message")))
    return answer.get("data")


def find_engine(explicit: str | None, inner: dict):
    """(data directory, answer) from the first candidate directory whose
    engine answers; NoEngine listing every directory tried and why."""
    failures = []
    for data_dir in candidate_dirs(explicit):
        try:
            return data_dir, request(data_dir, inner)
        except NoEngine as error:
            failures.append(f"{data_dir} ({error})")
    hint = "" if explicit is not None else "; give --data-dir or set VESK_HOME"
    raise NoEngine("no engine answers in " + " or ".join(failures) + hint)
