"""vesk: look at and steer a running vesk engine from a shell.

A client of the engine's control channel, written with the standard library
only. Exit status: 0 done, 1 the engine refused (an unknown timer, a
trigger of a paused timer, ...), 2 a usage error, 3 no engine answers or
the one that answers has stopped.
"""

from __future__ import annotations

import argparse
import json
import sys

from . import render
from .channel import NoEngine, Refused, Stopped, find_engine

EXIT_OK, EXIT_REFUSED, EXIT_USAGE, EXIT_NO_ENGINE = 0, 1, 2, 3


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    """Usage errors as one line, exit status 2, no traceback."""

    def error(self, message):
        raise UsageError(f"{message} (see '{self.prog} --help')")


def build_parser() -> Parser:
    # --json and --data-dir are accepted before or after the command.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--data-dir", metavar="DIR", default=argparse.SUPPRESS,
                        help="the engine's data directory (default: $VESK_HOME, else ./.vesk, else ~/.vesk)")
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print the engine's answer as JSON")

    parser = Parser(prog="vesk", description="Look at and steer a running vesk engine.", parents=[common],
                    epilog="exit status: 0 done, 1 refused by the engine, 2 usage error, "
                           "3 no engine answers or the engine has stopped")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True

    def command(name, help, *, timer=False):
        sub = commands.add_parser(name, help=help, description=help, parents=[common])
        if timer:
            sub.add_argument("name", metavar="NAME", help="the timer's name")
        return sub

    command("list", "list the timers, the next to fire first").add_argument(
        "--all", action="store_true", help="show cancelled timers too")
    command("status", "show one timer", timer=True)
    command("history", "show a timer's log entries, oldest first", timer=True).add_argument(
        "-n", type=non_negative, metavar="N", help="only the last N entries")
    command("pause", "stop a timer firing until it is resumed", timer=True)
    command("resume", "let a paused timer fire again, counting from now", timer=True)
    command("cancel", "remove a timer for good (a changed definition brings it back)", timer=True)
    command("trigger", "run a timer once now, out of its schedule", timer=True)
    command("compact", "write a snapshot and start a new log")
    command("doctor", "show the engine's data directory, lock, socket, timer count and whether it runs")
    command("shutdown", "ask the engine to stop")
    return parser


def non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text}")
    return value


def request_for(args) -> dict:
    if args.command == "history":
        inner = {"cmd": "history", "name": args.name}
        if args.n is not None:
            inner["limit"] = args.n
        return inner
    if args.command in ("status", "pause", "resume", "cancel", "trigger"):
        return {"cmd": args.command, "name": args.name}
    return {"cmd": args.command}


def state_of(status: dict) -> str:
    return str(status.get("state", "-")).lower()


def show_list(timers: list, show_all: bool) -> str:
    hidden = 0 if show_all else sum(state_of(t) == "cancelled" for t in timers)
    shown = [t for t in timers if show_all or state_of(t) != "cancelled"]
    # Next to fire first, as systemctl list-timers; timers without a next run last.
    shown.sort(key=lambda t: (t.get("next_run_at") is None, t.get("next_run_at") or "", t.get("id", "")))
    rows = [[t.get("id", ""), state_of(t), render.local_time(t.get("next_run_at")),
             render.relative(t.get("next_run_at")), render.local_time(t.get("last_run_at")),
             render.relative(t.get("last_run_at")), t.get("last_status") or "-"] for t in shown]
    # Narrow terminals lose the failure texts' tails first, then the
    # absolute times (the relative ones stay), then the names' tails.
    fitting = [("shrink", 6, 16), ("drop", 4), ("drop", 2), ("shrink", 0, 12), ("shrink", 6, 6)]
    text = render.table(["NAME", "STATE", "NEXT", "LEFT", "LAST", "PASSED", "STATUS"], rows,
                        render.terminal_width(), fitting)
    footer = f"\n\n{len(shown)} timer{'' if len(shown) == 1 else 's'} listed."
    if hidden:
        footer += f" {hidden} cancelled not shown (--all shows them)."
    return text + footer


def show_status(status: dict) -> str:
    last = "-"
    if status.get("last_run_at"):
        last = f"{render.local_time(status['last_run_at'])} ({render.relative(status['last_run_at'])})"
        if status.get("last_duration_ms") is not None:
            last += f", {status['last_duration_ms']} ms"
    nxt = "-"
    if status.get("next_run_at"):
        nxt = f"{render.local_time(status['next_run_at'])} ({render.relative(status['next_run_at'])})"
    fields = [
        ("Timer", status.get("id", "")),
        ("Function", status.get("fn_name") or "- (not registered in the engine's process)"),
        ("State", state_of(status)),
        ("Next run", nxt),
        ("Last run", last),
        ("Last status", status.get("last_status") or "-"),
        ("Retries (7 days)", str(status.get("retries_last_7d", 0))),
    ]
    width = max(len(label) for label, _ in fields)
    return "\n".join(f"{label.rjust(width)}: {value}" for label, value in fields)


def describe_schedule(spec: dict) -> str:
    schedule = spec.get("schedule") or {}
    kind = schedule.get("kind")
    if kind == "cron":
        return f"cron {schedule.get('expr')} ({spec.get('timezone', 'UTC')})"
    if kind in ("every", "after"):
        return f"{kind} {render.span(schedule.get('seconds', 0))}"
    if kind == "at":
        return f"at {render.local_time(schedule.get('at'))}"
    return json.dumps(schedule, sort_keys=True)


def event_detail(event: dict) -> str:
    if "error" in event:
        return str(event["error"])
    if "spec" in event:
        return describe_schedule(event["spec"])
    if "next_retry_at" in event:
        return f"retry at {render.local_time(event['next_retry_at'])}"
    if "duration_ms" in event:
        return f"{event['duration_ms']} ms"
    if "scheduled_at" in event:
        return f"due {render.local_time(event['scheduled_at'])}"
    return ""


def show_history(entries: list) -> str:
    rows = []
    for entry in entries:
        event = entry.get("event") or {}
        attempt = event.get("attempt")
        rows.append([render.local_time(entry.get("ts")), str(event.get("type", "")), str(event.get("run_id", "")),
                     "" if attempt is None else str(attempt), event_detail(event)])
    if not rows:
        return "No entries in the log's two kept generations."
    fitting = [("shrink", 4, 16), ("drop", 2), ("shrink", 4, 6)]
    return render.table(["TIME", "EVENT", "RUN", "ATTEMPT", "DETAIL"], rows, render.terminal_width(), fitting)


def show_change(command: str, status: dict) -> str:
    done = {"pause": "paused", "resume": "resumed", "cancel": "cancelled", "trigger": "triggered"}[command]
    line = f"{status.get('id', '')}: {done}; state {state_of(status)}"
    if status.get("next_run_at"):
        line += f", next run {render.local_time(status['next_run_at'])} ({render.relative(status['next_run_at'])})"
    return line


def engine_state(engine) -> str:
    if not isinstance(engine, dict):
        return "-"  # an engine that does not say
    if engine.get("running"):
        return "running"
    return f"stopped: {engine.get('stopped')}"


def show_doctor(data: dict) -> str:
    fields = [("Data directory", data.get("data_dir")), ("Lock", data.get("lock_path")),
              ("Socket", data.get("socket_path")), ("Timers", data.get("timers")),
              ("Engine", engine_state(data.get("engine")))]
    width = max(len(label) for label, _ in fields)
    return "\n".join(f"{label.rjust(width)}: {value}" for label, value in fields)


def render_answer(args, data) -> str:
    if args.command == "list":
        return show_list(data or [], args.all)
    if args.command == "status":
        return show_status(data)
    if args.command == "history":
        return show_history(data or [])
    if args.command in ("pause", "resume", "cancel", "trigger"):
        return show_change(args.command, data)
    if args.command == "compact":
        return "Compacted: the snapshot is written and a new log begun."
    if args.command == "doctor":
        return show_doctor(data or {})
    return "Shutdown requested."


def unknown_timer(args) -> bool:
    """Whether the engine knows no timer of that name (an empty history may
    also be a timer whose entries went with a compaction)."""
    try:
        return find_engine(getattr(args, "data_dir", None), {"cmd": "status", "name": args.name})[1] is None
    except (NoEngine, Refused, Stopped):
        return False


def run(argv: list[str] | None = None) -> int:
    try:
        args = build_parser().parse_args(argv)
    except UsageError as error:
        print(f"vesk: {error}", file=sys.stderr)
        return EXIT_USAGE
    try:
        _, data = find_engine(getattr(args, "data_dir", None), request_for(args))
    except NoEngine as error:
        print(f"vesk: {error}", file=sys.stderr)
        return EXIT_NO_ENGINE
    except Refused as error:
        print(f"vesk: {error}", file=sys.stderr)
        return EXIT_REFUSED
    except Stopped as stopped:
        # The report of a stopped engine is still worth reading; any other
        # answer of it is stale, and no change asked of it was made.
        if args.command == "doctor" and stopped.data is not None:
            show(args, stopped.data)
        print(f"vesk: the engine has stopped: {stopped.reason}", file=sys.stderr)
        return EXIT_NO_ENGINE
    if args.command == "history" and not data and unknown_timer(args):
        data = None
    if args.command in ("status", "history") and data is None:
        print(f"vesk: timer not found: {args.name}", file=sys.stderr)
        return EXIT_REFUSED
    show(args, data)
    return EXIT_OK


def show(args, data) -> None:
    if getattr(args, "json", False):
        print(json.dumps(data, indent=2, sort_keys=True))
    else:
        print(render_answer(args, data))


def main() -> None:
    try:
        code = run()
        sys.stdout.flush()
    except KeyboardInterrupt:
        code = 130
    except BrokenPipeError:
        # `vesk list | head`: the reader left; say nothing more.
        sys.stderr.close()
        code = 0
    sys.exit(code)
