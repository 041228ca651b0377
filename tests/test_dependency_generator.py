"""The collector: what it records and the imports it writes for generated code."""

from __future__ import annotations

import ast
import datetime
import functools
import json
import os.path
import re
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


def from_script(value: typing.Any) -> typing.Any:
    return value


from_script.__module__ = "__main__"


def impostor(value: typing.Any) -> typing.Any:
    return value


# Named as os.path.join, which is another object.
impostor.__name__ = impostor.__qualname__ = "join"
impostor.__module__ = os.path.join.__module__


def renamed(name: str, module: typing.Any = __name__) -> typing.Any:
    def function(value: typing.Any) -> typing.Any:
        return value

    function.__name__ = function.__qualname__ = name
    function.__module__ = module
    return function


def nested() -> typing.Any:
    def inner(value: typing.Any) -> typing.Any:
        return value

    return inner


def nested_without_module() -> typing.Any:
    inner = nested()
    inner.__module__ = None
    return inner


class Checks:
    def check(self, value: typing.Any) -> typing.Any:
        return value


# Each object that no `from <module> import <name>` brings back, and what the error must say
# besides naming it.
UNIMPORTABLE = [
    pytest.param(functools.partial(os.path.join, "a"), "functools.partial", "has no __name__", id="partial"),
    pytest.param(lambda value: value, "<lambda>", "a lambda has no name", id="lambda"),
    pytest.param(nested(), f"{__name__}.nested.<locals>.inner", "defined inside a function", id="nested-function"),
    pytest.param(Checks.check, f"{__name__}.Checks.check", "an attribute of Checks", id="method"),
    pytest.param(
        str.strip, "str.strip", "an attribute of str, not a name at the top level of a module", id="builtin-method"
    ),
    pytest.param(
        "x".strip, "str.strip", "an attribute of str, not a name at the top level of a module", id="bound-builtin"
    ),
    pytest.param(from_script, "from_script", "defined in __main__", id="main"),
    pytest.param(renamed("check", None), "check", "__module__ None is not a module name", id="no-module"),
    pytest.param(
        renamed("check", "no module"), "check", "__module__ 'no module' is not a module name", id="module-not-a-name"
    ),
    pytest.param(nested_without_module(), "inner", "__module__ None is not a module name", id="nested-no-module"),
    pytest.param(renamed("no-name"), "'no-name'", "is not an identifier", id="not-identifier"),
    pytest.param(renamed("class"), "'class'", "is not an identifier", id="keyword"),
    pytest.param(impostor, f"{os.path.join.__module__}.join is not this object", "", id="another-object"),
]


@pytest.mark.parametrize(("obj", "named", "why"), UNIMPORTABLE)
def test_unimportable_object_is_named_when_the_imports_are_asked_for(obj: object, named: str, why: str) -> None:
    # Registration takes it, as the build requires of a collector.
    collector = collected(datetime.date, obj)
    assert collector.dependencies == [datetime.date, obj]
    for asked in (collector.import_statements, collector.import_source):
        with pytest.raises(ValueError, match=re.escape(named)) as raised:
            asked()
        assert why in str(raised.value)


@pytest.mark.parametrize("validator", [lambda value: value, nested()], ids=["lambda", "nested-function"])
def test_build_with_an_unimportable_validator_is_not_refused_by_the_collector(
    bvn: typing.Any, validator: typing.Any
) -> None:
    collector = AstDependencyGenerator()
    node = bvn.build_validator_node("sku", "check_sku", collector, validator)
    assert node.body[0].value.func.id == validator.__name__
    assert collector.dependencies[-1] is validator
    with pytest.raises(ValueError, match=re.escape(validator.__name__)):
        collector.import_source()


def test_validator_without_a_name_fails_the_build_and_is_named_by_the_imports(bvn: typing.Any) -> None:
    collector = AstDependencyGenerator()
    partial = functools.partial(os.path.join, "a")
    with pytest.raises(AttributeError, match="__name__"):
        bvn.build_validator_node("sku", "check_sku", collector, partial)
    # The fifth registration was made before the name was read; the import lines say what it is.
    assert collector.dependencies[-1] is partial
    with pytest.raises(ValueError, match=re.escape(repr(partial))):
        collector.import_source()


def test_object_changed_after_registration_is_refused_when_imports_are_asked_for() -> None:
    function = renamed("check_later", "quorin_never_imported_module")
    collector = collected(datetime.date, function)
    function.__name__ = function.__qualname__ = "<lambda>"
    for asked in (collector.import_statements, collector.import_source):
        with pytest.raises(ValueError, match="a lambda has no name"):
            asked()


def test_module_not_yet_imported_is_not_imported() -> None:
    # The name cannot be looked up without running the module's code, which the collector never does.
    function = renamed("check", "quorin_never_imported_module")
    assert collected(function).import_source() == "from quorin_never_imported_module import check"


# Two different objects that one `from ... import` name would have to bring back: the second
# import line would rebind the name, and the generated code would use one object for both.
# Each row: the validators of the builds (one build each), and the module of the object that
# the last validator's name clashes with.
CLASHES = [
    pytest.param(
        [renamed("check", "quorin_vals_a"), renamed("check", "quorin_vals_b")], "quorin_vals_a", id="two-modules"
    ),
    pytest.param(
        [renamed("check", "quorin_vals_a"), renamed("check", "quorin_vals_a")],
        "quorin_vals_a",
        id="one-module-two-objects",
    ),
    # A build registers these four itself.
    *(
        pytest.param([renamed(name, "quorin_vals_a")], module, id=f"shadows-{name}")
        for module, name in [
            ("datetime", "date"),
            ("datetime", "datetime"),
            ("typing", "Any"),
            (pydantic.field_validator.__module__, "field_validator"),
        ]
    ),
]


@pytest.mark.parametrize(("validators", "first_module"), CLASHES)
def test_two_objects_under_one_name_are_refused_when_the_imports_are_asked_for(
    bvn: typing.Any, validators: list[typing.Any], first_module: str
) -> None:
    collector = AstDependencyGenerator()
    for validator in validators:
        bvn.build_validator_node("sku", "check_sku", collector, validator)
    assert collector.dependencies[4:] == validators
    second = validators[-1]
    name = second.__name__
    first = next(obj for obj in collector.dependencies if obj is not second and obj.__name__ == name)
    for asked in (collector.import_statements, collector.import_source):
        with pytest.raises(ValueError) as raised:
            asked()
        # Both objects, each by its module, name and repr, the one registered first first.
        message = str(raised.value)
        first_named, second_named = f"{first_module}.{name} ({first!r})", f"{second.__module__}.{name} ({second!r})"
        assert first_named in message and second_named in message
        assert message.index(first_named) < message.index(second_named)
        assert "give one of them another name" in message


def test_same_names_in_other_collectors_and_one_object_registered_twice_are_one_import_each(bvn: typing.Any) -> None:
    check_a, check_b = renamed("check", "quorin_vals_a"), renamed("check", "quorin_vals_b")
    sources = []
    for validator in (check_a, check_b):
        collector = AstDependencyGenerator()
        bvn.build_validator_node("x", "check_x", collector, validator)
        bvn.build_validator_node("y", "check_y", collector, validator)
        sources.append(collector.import_source().splitlines()[-1])
    assert sources == ["from quorin_vals_a import check", "from quorin_vals_b import check"]


def import_error(collector: AstDependencyGenerator) -> str:
    with pytest.raises(ValueError) as raised:
        collector.import_statements()
    return str(raised.value)


# The names that every generated method uses itself, and where the error must say it uses them.
# Each breaks the generated model only when it validates: under a parameter's name the validator
# is hidden inside the method (`return value(value)` calls the value), and under a built-in's
# name it replaces the decorator or the annotation for the whole module.
METHOD_NAMES = [
    pytest.param("value", "the parameter value of every generated validator method", id="parameter-value"),
    pytest.param("cls", "the parameter cls of every generated validator method", id="parameter-cls"),
    pytest.param("classmethod", "decorated with (@classmethod)", id="decorator-classmethod"),
    pytest.param("type", "annotates cls with (cls: type)", id="annotation-type"),
]


@pytest.mark.parametrize(("name", "where"), METHOD_NAMES)
def test_a_validator_under_a_name_that_the_generated_method_uses_is_refused(
    bvn: typing.Any, name: str, where: str
) -> None:
    validator = renamed(name, "quorin_vals_a")
    collector = AstDependencyGenerator()
    bvn.build_validator_node("sku", "check_sku", collector, validator)
    assert collector.dependencies[-1] is validator
    message = import_error(collector)
    assert message.startswith(f"cannot import quorin_vals_a.{name} ({validator!r}) under the name {name}: ")
    assert where in message and message.endswith("give it another name")
    with pytest.raises(ValueError, match=re.escape(message)):
        collector.import_source()


def test_the_built_ins_that_the_generated_method_uses_are_themselves_imported_as_any_object() -> None:
    # Importing the very built-in replaces nothing.
    assert collected(type, classmethod).import_source() == "from builtins import type, classmethod"


def test_every_fault_of_one_collector_is_reported_at_once_in_the_order_of_registration(bvn: typing.Any) -> None:
    check_a, check_b, check_c = (renamed("check", f"quorin_vals_{suffix}") for suffix in "abc")
    named_value, nameless = renamed("value", "quorin_vals_a"), lambda value: value
    collector = AstDependencyGenerator()
    for validator in (check_a, check_b, nameless, named_value, check_c):
        bvn.build_validator_node("sku", "check_sku", collector, validator)
    # Each line is what the fault alone would raise: the same objects, the same words.
    assert import_error(collector).splitlines() == [
        import_error(collected(check_a, check_b)),
        import_error(collected(nameless)),
        import_error(collected(named_value)),
        import_error(collected(check_a, check_c)),
    ]
    # The objects without a fault stay out of the error.
    assert "quorin_vals_a.date" not in import_error(collector)
