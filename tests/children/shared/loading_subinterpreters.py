"""New subinterpreters for the load-rule programs: running code in one, and a child program as code.

"legacy" shares the main interpreter's lock and runs the create step; "isolated" has a lock of
its own (3.12 on), and the import system refuses the module there before the create step.
"""

from __future__ import annotations

import importlib
import sys
from pathlib import Path
from typing import Any

KINDS = ["legacy", "isolated"] if sys.version_info >= (3, 12) else ["legacy"]
CHILDREN = Path(__file__).parent.parent  # the child programs, beside this folder

interpreters: Any
try:
    interpreters = importlib.import_module("_interpreters")  # 3.13 on

    def in_subinterpreter(kind: str, code: str) -> list[str] | None:
        """Runs code in a new subinterpreter of the kind; its error as [type, text], or None."""
        sub = interpreters.create(kind)
        try:
            error = interpreters.exec(sub, code)
            return None if error is None else [error.type.__name__, error.msg]
        finally:
            interpreters.destroy(sub)

except ImportError:
    interpreters = importlib.import_module("_xxsubinterpreters")

    def in_subinterpreter(kind: str, code: str) -> list[str] | None:
        """Runs code in a new subinterpreter of the kind; its error as [type, text], or None."""
        sub = interpreters.create(isolated=kind == "isolated") if sys.version_info >= (3, 12) else interpreters.create()
        try:
            interpreters.run_string(sub, code)
            return None
        # Matched by name: in a runtime after the first, the module no longer has the attribute.
        except Exception as exc:
            if type(exc).__name__ != "RunFailedError":
                raise
            kind, _, text = str(exc).partition(": ")
            return [kind.removeprefix("<class '").removesuffix("'>"), text]
        finally:
            interpreters.destroy(sub)


def program_code(program: str, *args: str, paths: list[str] | None = None) -> str:
    """Code that runs tests/children/<program>.py in a subinterpreter as `python` runs a script:
    args as its sys.argv[1:], its directory on sys.path, after the given paths.

    A subinterpreter has no arguments of its own and no script directory on its path, so the
    code sets both before it runs the file.
    """
    path = str(CHILDREN / f"{program}.py")
    search = [*(paths or []), str(CHILDREN)]
    return (
        "import runpy, sys\n"
        f"sys.argv = {[path, *args]!r}\n"
        f"sys.path[:0] = {search!r}\n"
        f"runpy.run_path({path!r}, run_name='__main__')\n"
    )
