"""Checks what the release files in dist/ hold, against the files of the commit HEAD, which
`make dist` builds from.

The sdist must hold the sources, the build files, the README, DEVELOPING.md and docs/, the
changelog, the licence, the tests, the file module_name that they read, and the examples, and
nothing else (no build output, no untracked file); each wheel the extension for its CPython, the
stub, py.typed, the Python modules and the licence, and no C++ sources. Both must carry the
version of pyproject.toml and declare the licence.

Usage: dist_contents.py VERSION SDIST WHEEL...
"""

from __future__ import annotations

import re
import subprocess
import sys
import tarfile
import zipfile
from email.parser import HeaderParser
from pathlib import PurePosixPath

PACKAGE = "quorin_models"
HELPERS = f"{PACKAGE}/classes/builder/ast_generator/helpers/"
SDIST_FILES = (
    "pyproject.toml",
    "CMakeLists.txt",
    "README.md",
    "DEVELOPING.md",
    "CHANGELOG.md",
    "LICENSE",
    "module_name",
)
LICENSE_EXPRESSION = "MIT"
LICENSE_FILE = "LICENSE"
SDIST_DIRS = ("src/", "tests/", "examples/", "docs/")
BUILD_OUTPUT = re.compile(
    r"(^|/)(build|dist|\.venv[^/]*|__pycache__|\.pytest_cache|[^/]*\.egg-info)/"
    r"|\.(so|o|a|pyc|whl)$|(^|/)CMakeCache\.txt$"
)
CXX_SOURCES = (".cpp", ".hpp")
PLATFORM_FAMILIES = ("manylinux", "musllinux")
# The ABI tag is the Python tag's, with a "t" for a free-threaded build (cp313-cp313t).
WHEEL_NAME = re.compile(
    rf"{PACKAGE}-(?P<version>[^-]+)-(?P<python>cp3\d+)-(?P<abi>(?P=python)t?)-(?P<platform>[^-]+)\.whl"
)


def tracked_files() -> list[str]:
    result = subprocess.run(["git", "ls-tree", "-r", "--name-only", "HEAD"], check=True, capture_output=True, text=True)
    return result.stdout.splitlines()


def metadata_version(text: str) -> str | None:
    return HeaderParser().parsestr(text)["Version"]


def licence_problems(where: str, text: str) -> list[str]:
    headers = HeaderParser().parsestr(text)
    problems = []
    if headers["License-Expression"] != LICENSE_EXPRESSION:
        problems.append(f"{where} has License-Expression {headers['License-Expression']}, not {LICENSE_EXPRESSION}")
    if headers.get_all("License-File", []) != [LICENSE_FILE]:
        problems.append(f"{where} names the licence files {headers.get_all('License-File', [])}, not [{LICENSE_FILE}]")
    return problems


def check_sdist(path: str, version: str, tracked: list[str]) -> list[str]:
    root = f"{PACKAGE}-{version}/"
    with tarfile.open(path) as archive:
        members = [member for member in archive.getmembers() if member.isfile()]
        outside = [member.name for member in members if not member.name.startswith(root)]
        names = {member.name.removeprefix(root) for member in members}
        pkg_info = archive.extractfile(root + "PKG-INFO") if root + "PKG-INFO" in archive.getnames() else None
        pkg_info_text = pkg_info.read().decode() if pkg_info else ""
    expected = {name for name in tracked if name in SDIST_FILES or name.startswith(SDIST_DIRS)}
    problems = [f"outside {root}: {name}" for name in outside]
    problems += [f"missing {name}" for name in sorted(expected - names)]
    output = {name for name in names if BUILD_OUTPUT.search(name)}
    problems += [f"build output: {name}" for name in sorted(output)]
    problems += [f"not a tracked source: {name}" for name in sorted(names - expected - output - {"PKG-INFO"})]
    found_version = metadata_version(pkg_info_text)
    if found_version != version:
        problems.append(f"PKG-INFO has version {found_version}, pyproject.toml {version}")
    return problems + licence_problems("PKG-INFO", pkg_info_text)


def check_wheel(path: str, version: str, tracked: list[str]) -> list[str]:
    match = WHEEL_NAME.fullmatch(PurePosixPath(path).name)
    if not match:
        return [f"not a {PACKAGE} CPython wheel name: {path}"]
    python, abi, platform = match["python"], match["abi"], match["platform"]
    # glibc's wheels are manylinux, musl's musllinux; one file is of one family.
    family = next((name for name in PLATFORM_FAMILIES if platform.startswith(name)), None)
    problems = [] if family else [f"platform tag {platform} is neither manylinux nor musllinux"]
    if match["version"] != version:
        problems.append(f"file name has version {match['version']}, pyproject.toml {version}")
    dist_info = f"{PACKAGE}-{version}.dist-info/"
    with zipfile.ZipFile(path) as archive:
        names = {name for name in archive.namelist() if not name.endswith("/")}
        metadata, wheel = (
            archive.read(dist_info + name).decode() if dist_info + name in names else ""
            for name in ("METADATA", "WHEEL")
        )
    found_version = metadata_version(metadata)
    tags = HeaderParser().parsestr(wheel).get_all("Tag", [])
    # Every tracked file of the package but the C++ sources, found where the wheel puts it.
    modules = {
        name.removeprefix("src/")
        for name in tracked
        if name.startswith(f"src/{PACKAGE}/") and not name.endswith(CXX_SOURCES)
    }
    required = modules | {
        f"{PACKAGE}/py.typed",
        HELPERS + "build_validator_node.pyi",
        f"{dist_info}licenses/{LICENSE_FILE}",
    }
    problems += [f"missing {name}" for name in sorted(required - names)]
    extension = re.compile(rf"{re.escape(HELPERS)}build_validator_node\.cpython-{abi[2:]}-[^/]*\.so")
    extensions = {name for name in names if extension.fullmatch(name)}
    if len(extensions) != 1:
        problems.append(f"expected one {abi} extension module, found {sorted(extensions)}")
    problems += [f"C++ source shipped: {name}" for name in sorted(names) if name.endswith(CXX_SOURCES)]
    records = {dist_info + name for name in ("METADATA", "WHEEL", "RECORD")}
    problems += [f"unexpected file: {name}" for name in sorted(names - required - extensions - records)]
    if found_version != version:
        problems.append(f"METADATA has version {found_version}, pyproject.toml {version}")
    problems += licence_problems("METADATA", metadata)
    if not tags or any(not tag.startswith(f"{python}-{abi}-{family or 'manylinux'}") for tag in tags):
        problems.append(f"WHEEL tags {tags} are not all {python}-{abi} {family or 'manylinux'} tags")
    return problems


def main(version: str, sdist: str, *wheels: str) -> int:
    tracked = tracked_files()
    failed = False
    for path, check in [(sdist, check_sdist), *((wheel, check_wheel) for wheel in wheels)]:
        problems = check(path, version, tracked)
        failed = failed or bool(problems)
        print(f"{path}: " + ("\n  ".join(["FAILED", *problems]) if problems else "contents as expected"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
