"""Shared fixtures: the installed extension, a recording collector, a restorable namespace."""

from __future__ import annotations

import functools
import importlib
import subprocess
import sys
import textwrap
import time
from typing import Any

import pytest

MODULE_NAME = "quorin_models.classes.builder.ast_generator.helpers.build_validator_node"


class RecordingCollector:
    """A dependency collector that remembers every registration, in order."""

    def __init__(self) -> None:
        self.registered: list[Any] = []

    def add_python_type_dependency(self, obj: Any) -> None:
        self.registered.append(obj)


def sample_validator(value: Any, options: Any = None) -> Any:
    return value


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


def time_limit(seconds: float) -> float:
    """A child process's time limit: `seconds` on a plain machine, scaled to this one."""
    return seconds * machine_slowness()


def run_python(code: str, *args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    """Runs code in a fresh interpreter (the module's load state is process-wide)."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=time_limit(120),
    )
