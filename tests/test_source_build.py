"""The source build's configure step, where pip builds the sdist: a machine that lacks what it
needs gets, as its first error, a message that says what to install."""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

import pytest

from conftest import run_command, skip_when_emulated

SOURCE = Path(__file__).parents[1]


@skip_when_emulated
@pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake on PATH")
@pytest.mark.parametrize(
    ("env", "defines", "first_error"),
    [
        pytest.param(
            {"CXX": "/nonexistent/g++"},
            [],
            'No working C++ compiler was found (CXX is "/nonexistent/g++")',
            id="no-compiler",
        ),
        pytest.param({}, ["-DPython_INCLUDE_DIR=/nonexistent"], "The headers of Python", id="no-headers"),
    ],
)
def test_a_missing_build_requirement_is_named_with_what_to_install(
    tmp_path: Path, env: dict[str, str], defines: list[str], first_error: str
) -> None:
    completed = run_command(
        ["cmake", "-S", str(SOURCE), "-B", str(tmp_path), f"-DPython_EXECUTABLE={sys.executable}", *defines],
        env={**os.environ, **env},
    )
    assert completed.returncode != 0
    errors = completed.stderr
    assert errors.count("CMake Error") == 1, errors
    # CMake wraps a message's lines of prose, not its indented ones.
    prose = " ".join(errors.split())
    assert first_error in prose, errors
    for needed in ("apt-get install g++ python3-dev", "dnf install gcc-c++ python3-devel", "apk add g++ python3-dev"):
        assert needed in errors
    assert "CXX=clang++ pip install quorin-models" in prose
