"""The stub, as a type checker reads it: a program that uses every form of call the contract
allows passes `mypy --strict`, its result typed `ast.FunctionDef`, and each call that breaks the
contract is reported. (The README's own examples pass it in test_readme.py.)"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from importlib.metadata import version
from pathlib import Path
from typing import Any

import pytest

import quorin_models
from conftest import run_mypy, skip_when_emulated

# Every use the contract allows: any object with the collector's method, any callable, any
# iterable of options; the result is an ast.FunctionDef.
GOOD = """
import ast
import functools
from typing import Any

import quorin_models
from quorin_models.classes.builder.ast_generator.dependency_generator import AstDependencyGenerator
from quorin_models.classes.builder.ast_generator.helpers.build_validator_node import build_validator_node


class Recorder:
    def __init__(self) -> None:
        self.registered: list[object] = []

    def add_python_type_dependency(self, obj: Any) -> None:
        self.registered.append(obj)


def check(value: Any, options: list[Any] | None = None) -> Any:
    return value


def positive(value: int) -> int:
    return value


collector = AstDependencyGenerator()
node = build_validator_node("sku", "check_sku", collector, check, ("SKU-", "ITM-"))
reveal_type(node)
name: str = node.name
build_validator_node("quantity", "check_quantity", Recorder(), positive)
build_validator_node("quantity", "check_quantity", collector, functools.partial(check), range(3))
build_validator_node("sku", "check_sku", collector, check, (prefix for prefix in ["SKU-"]))
build_validator_node(
    prop_name="sku", validator_name="check_sku", ast_dependency_generator=collector, validator=check, options=None
)
module = ast.Module(body=[*collector.import_statements(), node], type_ignores=[])
print(ast.unparse(ast.fix_missing_locations(module)))
version: str = quorin_models.__version__
"""

# One fault a line, each with the error that must name it (line numbers of BAD).
BAD = """
from quorin_models.classes.builder.ast_generator.helpers.build_validator_node import build_validator_node
from quorin_models.classes.builder.ast_generator.dependency_generator import AstDependencyGenerator
collector = AstDependencyGenerator()
build_validator_node(b"sku", "check_sku", collector, print)
build_validator_node("sku", "check_sku", object(), print)
build_validator_node("sku", "check_sku", collector, "print")
build_validator_node("sku", "check_sku", collector, print, 3)
build_validator_node("sku", "check_sku", collector, print).nothing
build_validator_node("sku", "check_sku", collector)
import quorin_models
quorin_models.__version__ + 1
"""
BAD_ERRORS = {
    5: r'Argument 1 to "build_validator_node" has incompatible type "bytes"; expected "str"',
    6: r'Argument 3 to "build_validator_node" has incompatible type "object"; expected "DependencyCollector"',
    7: r'Argument 4 to "build_validator_node" has incompatible type "str"; expected "Callable\[\.\.\., Any\]"',
    8: r'Argument 5 to "build_validator_node" has incompatible type "int"; expected "Iterable\[Any\] \| None"',
    9: r'"FunctionDef" has no attribute "nothing"',
    10: r'Missing positional argument "validator" in call to "build_validator_node"',
    12: r'Unsupported operand types for \+ \("str" and "int"\)',
}


@skip_when_emulated
def test_stub_types_the_contract(tmp_path: Path) -> None:
    (tmp_path / "good.py").write_text(GOOD)
    (tmp_path / "bad.py").write_text(BAD)
    completed = run_mypy(tmp_path, "good.py", "bad.py")
    lines = completed.stdout.splitlines()
    assert completed.returncode == 1, completed.stdout + completed.stderr

    good = [line for line in lines if line.startswith("good.py:")]
    assert len(good) == 1 and re.fullmatch(r'good\.py:\d+: note: Revealed type is "ast\.FunctionDef"', good[0]), good

    errors: dict[int, list[str]] = {}
    for line in lines:
        if found := re.fullmatch(r"bad\.py:(\d+): error: (.*)", line):
            errors.setdefault(int(found[1]), []).append(found[2])
    assert sorted(errors) == sorted(BAD_ERRORS), lines
    for number, expected in BAD_ERRORS.items():
        assert any(re.match(expected, error) for error in errors[number]), (number, errors[number])


# What a fresh interpreter sees of the package: its version, read twice, and its public names.
PACKAGE_VIEW = """
import json, quorin_models
public = lambda: [name for name in vars(quorin_models) if not name.startswith("_")]
before = public()
try:
    read = [quorin_models.__version__, quorin_models.__version__]
except AttributeError as error:
    read = [type(error).__name__, str(error), error.name]
print(json.dumps({
    "file": quorin_models.__file__,
    "read": read,
    "getattr": getattr(quorin_models, "__version__", None),
    "hasattr": hasattr(quorin_models, "__version__"),
    "public": [before, public()],
}))
"""


def package_view(*flags: str, env: dict[str, str] | None = None) -> Any:
    completed = subprocess.run(
        [sys.executable, *flags, "-c", PACKAGE_VIEW], capture_output=True, text=True, check=True, env=env
    )
    return json.loads(completed.stdout)


def test_package_version_is_that_of_the_installed_distribution() -> None:
    # In a fresh interpreter, so that the first read is the one that fetches it.
    installed = version("quorin-models")
    assert package_view() == {
        "file": quorin_models.__file__,
        "read": [installed, installed],
        "getattr": installed,
        "hasattr": True,
        "public": [[], []],
    }


@pytest.mark.parametrize("name", ["version", "__file_hash__"])
def test_the_package_has_no_attribute_but_its_version(name: str) -> None:
    with pytest.raises(AttributeError) as raised:
        getattr(quorin_models, name)
    assert str(raised.value) == f"module 'quorin_models' has no attribute {name!r}"
    assert raised.value.name == name
    assert not hasattr(quorin_models, name)
    assert name not in vars(quorin_models)


def test_a_source_tree_without_installed_metadata_answers_that_it_has_no_version(tmp_path: Path) -> None:
    tree = tmp_path / "quorin_models"
    tree.mkdir()
    shutil.copy(quorin_models.__file__, tree / "__init__.py")
    # Without site-packages the installed metadata is out of reach, as for a tree on PYTHONPATH.
    view = package_view("-S", env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert view == {
        "file": str(tree / "__init__.py"),
        "read": [
            "AttributeError",
            "module 'quorin_models' has no attribute '__version__': the distribution quorin-models is not installed, "
            "so there is no metadata to read it from (this package was imported from a source tree)",
            "__version__",
        ],
        "getattr": None,
        "hasattr": False,
        "public": [[], []],
    }
