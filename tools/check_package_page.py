"""Checks what a package index shows of the project: the README, the long description, renders
as Markdown with the renderer that the index uses (readme_renderer with its md extra), with no
link or picture relative to the source tree, which would break there; every classifier is one
the index knows; the changelog has a section for the version; the supported versions that
pyproject.toml, CMakeLists.txt, README.md, DEVELOPING.md and docs/ state are those of the file versions.

Usage: check_package_page.py (from the repository root, in a venv with readme_renderer[md]
and trove-classifiers)
"""

from __future__ import annotations

import re
import sys
from html.parser import HTMLParser
from pathlib import Path

import readme_renderer.markdown
import trove_classifiers

try:
    import tomllib
except ImportError:  # before 3.11
    import tomli as tomllib

ABSOLUTE = re.compile(r"[a-z][a-z0-9+.-]*:|#", re.IGNORECASE)


class Targets(HTMLParser):
    """Every link and picture target in the rendered page."""

    def __init__(self) -> None:
        super().__init__()
        self.targets: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.targets += [value or "" for name, value in attrs if name in ("href", "src")]


def version_problems(pyproject: dict) -> list[str]:
    """Where pyproject.toml or CMakeLists.txt states another range than the file versions."""
    lines = [line.partition(":") for line in Path("versions").read_text().splitlines() if not line.startswith("#")]
    supported = next((versions.split() for name, _, versions in lines if name == "supported"), [])
    if not supported:
        return ["the file versions has no 'supported:' line"]
    oldest = supported[0]
    project = pyproject["project"]
    language = "Programming Language :: Python :: "
    classified = [c.removeprefix(language) for c in project["classifiers"] if c.startswith(language + "3.")]
    cmake = re.search(r"find_package\(Python (\S+) ", Path("CMakeLists.txt").read_text())
    stated = {
        "pyproject.toml classifiers": " ".join(classified),
        "pyproject.toml requires-python": project["requires-python"],
        "pyproject.toml tool.ruff target-version": pyproject["tool"]["ruff"]["target-version"],
        "pyproject.toml tool.mypy python_version": pyproject["tool"]["mypy"]["python_version"],
        "CMakeLists.txt find_package(Python)": cmake.group(1) if cmake else "nothing",
    }
    expected = {
        "pyproject.toml classifiers": " ".join(supported),
        "pyproject.toml requires-python": f">={oldest}",
        "pyproject.toml tool.ruff target-version": "py" + oldest.replace(".", ""),
        "pyproject.toml tool.mypy python_version": oldest,
        "CMakeLists.txt find_package(Python)": oldest,
    }
    # The docs that name the range (the changelog names that of its release).
    for doc in ("README.md", "DEVELOPING.md", *sorted(map(str, Path("docs").glob("*.md")))):
        for number, named in enumerate(re.findall(r"CPython (3\.\d+ to 3\.\d+)", Path(doc).read_text()), 1):
            stated[f"{doc}'s CPython range {number}"] = named
            expected[f"{doc}'s CPython range {number}"] = f"{oldest} to {supported[-1]}"
    return [
        f"{where} states {stated[where]!r}, the file versions {expected[where]!r}"
        for where in stated
        if stated[where] != expected[where]
    ]


def main() -> int:
    pyproject = tomllib.loads(Path("pyproject.toml").read_text())
    project = pyproject["project"]
    problems = []
    readme = Path(project["readme"])
    if readme.suffix != ".md":
        problems.append(f"{readme} is not Markdown")
    rendered = readme_renderer.markdown.render(readme.read_text(), stream=sys.stderr)
    if rendered is None:
        problems.append(f"{readme} does not render")
    else:
        parser = Targets()
        parser.feed(rendered)
        problems += [
            f"relative link in {readme}: {target!r}" for target in parser.targets if not ABSOLUTE.match(target)
        ]
    problems += [
        f"unknown classifier: {classifier}"
        for classifier in project.get("classifiers", [])
        if classifier not in trove_classifiers.classifiers
    ]
    changelog = Path("CHANGELOG.md").read_text()
    if not re.search(rf"^## {re.escape(project['version'])}\b", changelog, re.MULTILINE):
        problems.append(f"CHANGELOG.md has no section '## {project['version']}'")
    problems += version_problems(pyproject)
    for problem in problems:
        print(problem)
    if not problems:
        print(
            f"package page: {readme} renders, {len(parser.targets)} links all absolute; classifiers known;"
            " the supported versions those of the file versions"
        )
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
