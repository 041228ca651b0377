"""Fails unless the installed extension was built as asked, by a symbol that only such a build
holds: `debug` (it counts references, as a debug interpreter needs) or `sanitized` (ASan).

Usage: python tools/built_extension.py debug|sanitized (with the venv's python, from anywhere)
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

MARKS = {"debug": (b"_Py_NegativeRefcount", "a debug build"), "sanitized": (b"__asan_init", "instrumented")}


def module_name() -> str:
    text = (Path(__file__).resolve().parent.parent / "module_name").read_text()
    return next(line for line in text.splitlines() if line and not line.startswith("#"))


def main() -> None:
    mark, kind = MARKS[sys.argv[1]]
    spec = importlib.util.find_spec(module_name())
    if spec is None or spec.origin is None:
        sys.exit(f"{module_name()} is not installed")
    if mark not in Path(spec.origin).read_bytes():
        sys.exit(f"{spec.origin} is not {kind}")


if __name__ == "__main__":
    main()
