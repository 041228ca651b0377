"""The README's examples, run as a reader would: each `python` block from the repository root in
a fresh interpreter with the installed package, its output compared with the `text` block that
follows it."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import time_limit

# The directory above tests/: the repository root, or the unpacked sdist, which ships both.
ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
FENCE = re.compile(r"^```(?P<info>[^\n`]*)\n(?P<body>.*?)^```$", re.DOTALL | re.MULTILINE)


def examples() -> list[pytest.ParameterSet]:
    """Each python block and its shown output (the text block right after it, else None), named
    after the README line it starts on."""
    text = README.read_text()
    found: list[tuple[int, str, str | None]] = []
    previous = ""
    for fence in FENCE.finditer(text):
        info, body = fence["info"].strip(), fence["body"]
        if info == "python":
            found.append((text.count("\n", 0, fence.start()) + 1, body, None))
        elif info == "text" and previous == "python":
            found[-1] = (*found[-1][:2], body)
        previous = info
    return [pytest.param(code, output, id=f"README.md:{line}") for line, code, output in found]


def test_readme_has_an_example_with_its_output() -> None:
    assert any(example.values[1] is not None for example in examples()), f"no python block with its output in {README}"


@pytest.mark.parametrize(("code", "output"), examples())
def test_readme_example(code: str, output: str | None) -> None:
    # With the installed package: the source tree keeps it under src/, off the path.
    completed = subprocess.run(
        [sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=time_limit(120)
    )
    assert completed.returncode == 0, completed.stderr
    if output is not None:
        assert completed.stdout == output
