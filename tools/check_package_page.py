"""Checks what a package index shows of the project: the README, the long description, renders
as Markdown with the renderer that the index uses (readme_renderer with its md extra), with no
link or picture relative to the source tree, which would break there; every classifier is one
the index knows; the changelog has a section for the version.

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


def main() -> int:
    project = tomllib.loads(Path("pyproject.toml").read_text())["project"]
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
    for problem in problems:
        print(problem)
    if not problems:
        print(f"package page: {readme} renders, {len(parser.targets)} links all absolute; classifiers known")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
