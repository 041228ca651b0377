"""The README's examples, run as a reader would: each `python` block in a fresh interpreter with
the installed package, in an empty directory (not the source tree), its output compared with
the `text` block that follows it. A block whose first line is `# NAME.py` is a file the reader
saves: it is written into that directory for the blocks after it. The README is also the
package page, so it must have no link or picture that only works beside the source tree."""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import run_command, run_mypy, skip_when_emulated

# The directory above tests/: the repository root, or the unpacked sdist, which ships both.
ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
FENCE = re.compile(r"^```(?P<info>[^\n`]*)\n(?P<body>.*?)^```$", re.DOTALL | re.MULTILINE)
SAVED_FILE = re.compile(r"# (?P<name>[A-Za-z_][A-Za-z0-9_]*\.py)\n")


@dataclass
class Example:
    line: int
    code: str
    output: str | None
    # The files that the README has the reader save before this example: name and text.
    files: dict[str, str]


def examples() -> list[Example]:
    """Each python block that is run, with its shown output (the text block right after it,
    else None) and the files saved before it."""
    text = README.read_text()
    found: list[Example] = []
    files: dict[str, str] = {}
    # Only a text block right after a block that is run shows that block's output; one after a
    # saved file shows nothing that is run.
    previous = ""
    for fence in FENCE.finditer(text):
        info, body = fence["info"].strip(), fence["body"]
        if info == "python" and (saved := SAVED_FILE.match(body)):
            files[saved["name"]] = body
            info = "saved file"
        elif info == "python":
            found.append(Example(text.count("\n", 0, fence.start()) + 1, body, None, dict(files)))
        elif info == "text" and previous == "python":
            found[-1].output = body
        previous = info
    return found


def write_files(directory: Path, files: dict[str, str]) -> None:
    for name, text in files.items():
        (directory / name).write_text(text)


def test_readme_has_an_example_with_its_output() -> None:
    assert any(example.output is not None for example in examples()), f"no python block with its output in {README}"


@pytest.mark.parametrize("example", [pytest.param(e, id=f"README.md:{e.line}") for e in examples()])
def test_readme_example(example: Example, tmp_path: Path) -> None:
    write_files(tmp_path, example.files)
    # With the installed package, away from the source tree (whose examples/ and src/ must not
    # be what the example finds).
    completed = run_command([sys.executable, "-c", example.code], cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    if example.output is not None:
        assert completed.stdout == example.output


@skip_when_emulated
def test_readme_examples_pass_mypy_strict(tmp_path: Path) -> None:
    files: dict[str, str] = {}
    for example in examples():
        files.update(example.files)
        files[f"readme_line_{example.line}.py"] = example.code
    write_files(tmp_path, files)
    completed = run_mypy(tmp_path, *files)
    assert completed.returncode == 0, completed.stdout + completed.stderr


# Inline links and pictures, reference definitions and HTML attributes; code spans and blocks
# are left out first, since what they show is not a link.
CODE = re.compile(r"^```.*?^```$|`[^`\n]*`", re.DOTALL | re.MULTILINE)
TARGETS = re.compile(
    r"\]\(\s*<?(?P<inline>[^)\s>]*)|^\s{0,3}\[[^\]]+\]:\s*<?(?P<reference>\S+?)>?(?:\s|$)"
    r"|\b(?:href|src)\s*=\s*[\"']?(?P<html>[^\"'\s>]*)",
    re.MULTILINE,
)
ABSOLUTE = re.compile(r"[a-z][a-z0-9+.-]*:|#", re.IGNORECASE)


def link_targets(text: str) -> list[str]:
    return [
        next(group for group in found.groups() if group is not None) for found in TARGETS.finditer(CODE.sub("", text))
    ]


@pytest.mark.parametrize(
    ("text", "relative"),
    [
        ("see [the guide](DEVELOPING.md) and ![plot](bench/summary.png)", ["DEVELOPING.md", "bench/summary.png"]),
        ('[licence]: LICENSE\n<img src="a.png"> <a href=b.md>', ["LICENSE", "a.png", "b.md"]),
        ("[site](https://example.org/x) [top](#install) `[code](x.md)`", []),
    ],
)
def test_link_targets_finds_relative_links(text: str, relative: list[str]) -> None:
    assert [target for target in link_targets(text) if not ABSOLUTE.match(target)] == relative


def test_readme_has_no_relative_link() -> None:
    relative = [target for target in link_targets(README.read_text()) if not ABSOLUTE.match(target)]
    assert relative == [], "relative links break on the package page"
