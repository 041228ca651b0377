"""Shared fixtures (the installed extension, a recording collector, a restorable namespace) and
the helpers that run child processes: the programs of tests/children, mypy, and the C libraries
of tests/support that some tests load."""

from __future__ import annotations

import functools
import importlib
import importlib.util
import os
import random
import shlex
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path
from typing import Any

import pytest

# The child programs live in a directory of their own; the tests share their name for the module.
CHILDREN = Path(__file__).parent / "children"
SUPPORT = Path(__file__).parent / "support"
sys.path.insert(0, str(CHILDREN))

from shared.childlib import MODULE_NAME, check  # noqa: E402


class RecordingCollector:
    """A dependency collector that remembers every registration, in order."""

    def __init__(self) -> None:
        self.registered: list[Any] = []

    def add_python_type_dependency(self, obj: Any) -> None:
        self.registered.append(obj)


# A validator that takes the options; the child programs use the same one.
sample_validator = check

# A free-threaded build (python3.13t): no global lock.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# On a free-threaded build the import system refuses the module in every subinterpreter, so the
# module's own refusal of a second interpreter is never reached there.
NO_SUBINTERPRETER_OWNER = "a free-threaded build refuses the module in every subinterpreter: none can own it"


@pytest.fixture(scope="session")
def bvn() -> Any:
    """The extension module itself."""
    return importlib.import_module(MODULE_NAME)


@pytest.fixture
def collector() -> RecordingCollector:
    return RecordingCollector()


@pytest.fixture
def namespace(bvn: Any) -> Any:
    """The module namespace; whatever a test rebinds or deletes there is put back afterwards."""
    saved = dict(bvn.__dict__)
    yield bvn.__dict__
    bvn.__dict__.clear()
    bvn.__dict__.update(saved)


# Every fresh interpreter of a run gets one hash seed: this run's own when it has one, otherwise
# one drawn for the run and shown in its header. Two children whose reports are compared then
# probe their dicts alike, and a failure can be repeated with PYTHONHASHSEED set.
CHILD_HASH_SEED = os.environ.get("PYTHONHASHSEED", "random")
if CHILD_HASH_SEED == "random":
    CHILD_HASH_SEED = str(random.randrange(1, 2**32))


def pytest_report_header() -> str:
    return f"hash seed of the child interpreters: {CHILD_HASH_SEED}"


# About how long a fresh interpreter takes to import the module on an unloaded x86-64 machine.
PLAIN_MACHINE_START = 0.1


@functools.cache
def machine_slowness() -> float:
    """How many times slower than a plain machine this one runs a fresh interpreter, at least 1.

    Emulation (an arm64 root on x86-64), a sanitizer or a loaded machine runs everything tens
    of times slower; the time limits of child processes, which only stop a hang, scale with it
    so that no verdict depends on the machine's speed.
    """
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", f"import {MODULE_NAME}"], check=True)
    return max(1.0, (time.perf_counter() - start) / PLAIN_MACHINE_START)


# Under emulation (tools/arm64_root.sh on another kind of machine) every process runs tens of
# times slower. The checks whose verdict cannot depend on the processor (mypy reading the stub and
# the README, CMake's configure messages) are left to the native runs, which make them for every
# version; the rest of the suite runs.
skip_when_emulated = pytest.mark.skipif(
    os.environ.get("QUORIN_EMULATED") == "1",
    reason="its verdict cannot depend on the processor, and the native runs check it (QUORIN_EMULATED=1)",
)


# Long enough for any child on a loaded plain machine: a timeout reports a hang, never a verdict
# on speed.
CHILD_TIMEOUT = 900


def time_limit(seconds: float) -> float:
    """A child process's time limit: `seconds` on a plain machine, scaled to this one."""
    return seconds * machine_slowness()


def run_child(
    program: str, *args: str, env: dict[str, str] | None = None, python: str = sys.executable
) -> subprocess.CompletedProcess[str]:
    """Runs tests/children/<program>.py in a fresh interpreter (the module's load state is
    process-wide), with args as its sys.argv[1:]."""
    return run_command([python, str(CHILDREN / f"{program}.py"), *args], env=env)


def run_command(
    command: list[str], env: dict[str, str] | None = None, cwd: Path | None = None
) -> subprocess.CompletedProcess[str]:
    """A child process under this run's hash seed and time limit, its output captured."""
    child_env = dict(os.environ if env is None else env)
    child_env.setdefault("PYTHONHASHSEED", CHILD_HASH_SEED)
    return subprocess.run(
        command, capture_output=True, text=True, env=child_env, cwd=cwd, timeout=time_limit(CHILD_TIMEOUT)
    )


def run_mypy(directory: Path, *files: str) -> subprocess.CompletedProcess[str]:
    """`mypy --strict` on files in directory, run there as a user would, with the installed package.

    Skipped on a free-threaded build, where mypy's compiled dependencies have no wheel (the
    typing checks run on the builds with the global lock, and say the same for every build)."""
    if FREE_THREADED and importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy does not install on a free-threaded build; the other builds run the typing checks")
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", ".mypy_cache", *files],
        cwd=directory,
        capture_output=True,
        text=True,
        timeout=time_limit(CHILD_TIMEOUT),
    )


def c_compiler() -> list[str] | None:
    """The C compiler this interpreter was built with (its sysconfig's CC), where it is found, else
    the machine's cc: a musl interpreter's libc and libpython link with its own compiler alone."""
    built_with = shlex.split(sysconfig.get_config_var("CC") or "")
    if built_with and shutil.which(built_with[0]):
        return built_with
    found = shutil.which("cc") or shutil.which("gcc")
    return None if found is None else [found]


# The C library this process runs on: glibc's loader alone has the rtld-audit interface (LD_AUDIT).
try:
    GLIBC = os.confstr("CS_GNU_LIBC_VERSION") is not None
except (ValueError, OSError):
    GLIBC = False
NO_LD_AUDIT = "musl's loader has no rtld-audit interface (LD_AUDIT), which redirects the bindings here"


def build_support_library(tmp_path_factory: pytest.TempPathFactory, source: str, *flags: str) -> str:
    """tests/support/<source>.c built into a shared library against this interpreter's headers;
    the test is skipped where the machine has no C compiler."""
    compiler = c_compiler()
    if compiler is None:
        pytest.skip(f"no C compiler to build tests/support/{source}.c")
    library = tmp_path_factory.mktemp(source) / f"lib{source}.so"
    paths = sysconfig.get_paths()
    subprocess.run(
        [*compiler, "-shared", "-fPIC", *flags, f"-I{paths['include']}", f"-I{paths['platinclude']}"]
        + ["-o", str(library), str(SUPPORT / f"{source}.c")],
        check=True,
        capture_output=True,
    )
    return str(library)


# The binding's messages, as the callable raises them.
NAME = "build_validator_node"


def at_least(given: int) -> str:
    return f"{NAME}() takes at least 4 positional arguments ({given} given)"


def at_most(given: int) -> str:
    return f"{NAME}() takes at most 5 positional arguments ({given} given)"


def multiple(name: str) -> str:
    return f"{NAME}() got multiple values for keyword argument '{name}'"


def unexpected(name: str) -> str:
    return f"{NAME}() got an unexpected keyword argument '{name}'"
