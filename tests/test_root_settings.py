"""What a run in a Debian root (tools/root_lib.sh) receives of the environment: the suites there
must run under the host's CI setting, since hypothesis picks its profile by it."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT_LIB = Path(__file__).parent.parent / "tools" / "root_lib.sh"

pytestmark = pytest.mark.skipif(
    not ROOT_LIB.is_file() or shutil.which("bash") is None, reason="needs the checkout's tools/ and bash"
)


@pytest.mark.parametrize("ci", ["true", "1"])
def test_a_root_receives_the_ci_setting_with_what_pip_reads_and_nothing_of_its_own_choice(ci: str) -> None:
    environment = {
        "PATH": "/usr/bin:/bin",
        "CI": ci,
        "PIP_INDEX_URL": "http://index.invalid/simple",
        "QUORIN_FUZZ_EXAMPLES": "7",
        "QUORIN_TESTING_ROOT": "/elsewhere",
        "HOME": "/home/someone",
        "CIRCLE": "not CI",
    }
    completed = subprocess.run(
        ["bash", "-c", 'source "$0" && passed_settings', str(ROOT_LIB)],
        env=environment,
        capture_output=True,
        text=True,
        check=True,
    )
    assert sorted(completed.stdout.splitlines()) == [
        f"CI={ci}",
        "PIP_INDEX_URL=http://index.invalid/simple",
        "QUORIN_FUZZ_EXAMPLES=7",
    ]
