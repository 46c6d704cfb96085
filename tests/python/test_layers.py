"""The core's folders form layers: a file includes only its own folder's
headers and those of folders below it, so no two folders need each other."""

import re
from pathlib import Path

CORE = Path(__file__).resolve().parents[2] / "src" / "core"

# Highest first. Files directly under src/core (errors, run ids, UTF-8, ...)
# sit below every folder.
LAYERS = ["ipc", "engine", "remote", "storage", "table", "events", "timer", "time", "json"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def rank(path: str) -> int:
    folder = path.split("/", 1)[0] if "/" in path else None
    return LAYERS.index(folder) if folder else len(LAYERS)


def upward_includes():
    for source in sorted(CORE.rglob("*")):
        if source.suffix not in (".h", ".cc"):
            continue
        here = source.relative_to(CORE).as_posix()
        for included in INCLUDE.findall(source.read_text()):
            if not (CORE / included).exists():
                continue
            if rank(included) < rank(here):
                yield f"{here} includes {included}"


def test_every_folder_is_listed():
    folders = {p.name for p in CORE.iterdir() if p.is_dir()}
    assert folders == set(LAYERS)


def test_includes_point_down():
    assert list(upward_includes()) == []
