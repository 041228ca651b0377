"""The collector: what it records and the imports it writes for generated code."""

from __future__ import annotations

import ast
import datetime
import json
import os.path
import typing

import pydantic
import pytest

from quorin_models.classes.builder.ast_generator.dependency_generator import AstDependencyGenerator


def collected(*objects: object) -> AstDependencyGenerator:
    collector = AstDependencyGenerator()
    for obj in objects:
        collector.add_python_type_dependency(obj)
    return collector


def test_build_validator_node_registrations_give_the_import_lines(bvn: typing.Any) -> None:
    collector = AstDependencyGenerator()
    bvn.build_validator_node("sku", "check_sku", collector, os.path.join, ["SKU-"])
    assert collector.import_source() == (
        "from datetime import date, datetime\n"
        "from typing import Any\n"
        "from pydantic.functional_validators import field_validator\n"
        f"from {os.path.join.__module__} import join"
    )


@pytest.mark.parametrize(
    ("objects", "source"),
    [
        pytest.param((), "", id="nothing"),
        # Once per object, however often registered; names in first-seen order within a module.
        pytest.param(
            (datetime.datetime, datetime.date, datetime.datetime, typing.Any),
            "from datetime import datetime, date\nfrom typing import Any",
            id="repeated",
        ),
        # Modules in the order their first object came.
        pytest.param(
            (json.dumps, typing.Any, json.loads),
            "from json import dumps, loads\nfrom typing import Any",
            id="modules-grouped",
        ),
    ],
)
def test_import_source(objects: tuple[object, ...], source: str) -> None:
    assert collected(*objects).import_source() == source


def test_import_source_parses_to_import_statements() -> None:
    collector = collected(datetime.date, typing.Any, pydantic.field_validator, os.path.join)
    parsed = ast.parse(collector.import_source()).body

    # The fields the collector sets; a newer version may add fields that a parse fills.
    def imported(statements: list[ast.stmt]) -> list[tuple[object, ...]]:
        return [(s.module, [a.name for a in s.names], s.level) for s in statements if isinstance(s, ast.ImportFrom)]

    assert all(isinstance(statement, ast.ImportFrom) for statement in parsed)
    assert imported(parsed) == imported(collector.import_statements())


def test_import_source_brings_back_the_registered_objects() -> None:
    registered = (datetime.date, datetime.datetime, typing.Any, pydantic.field_validator, os.path.join)
    namespace: dict[str, object] = {}
    exec(collected(*registered).import_source(), namespace)
    assert all(namespace[obj.__name__] is obj for obj in registered)
