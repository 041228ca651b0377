"""Generates a pydantic model class as an ``ast`` tree, prints its source and runs it.

Run with ``make demo``, or ``python examples/demo.py`` once the package is installed. The
generated source imports the validators from ``order_validators``, which Python finds because
it sits beside this script.
"""

from __future__ import annotations

import ast
from typing import Any

from pydantic import BaseModel, ValidationError

from order_validators import check_positive, check_prefix
from quorin_models.classes.builder.ast_generator.dependency_generator import AstDependencyGenerator
from quorin_models.classes.builder.ast_generator.helpers.build_validator_node import build_validator_node

SKU_PREFIXES = ["SKU-", "ITM-"]


def load(name: str) -> ast.Name:
    return ast.Name(id=name, ctx=ast.Load())


def field(name: str, annotation: str) -> ast.AnnAssign:
    return ast.AnnAssign(target=ast.Name(id=name, ctx=ast.Store()), annotation=load(annotation), simple=1)


def generate_order_model() -> ast.Module:
    """``class Order(BaseModel)`` with two fields, each checked by a delegating validator."""
    collector = AstDependencyGenerator()
    collector.add_python_type_dependency(BaseModel)
    validators = [
        build_validator_node("sku", "check_sku", collector, check_prefix, SKU_PREFIXES),
        build_validator_node("quantity", "check_quantity", collector, check_positive),
    ]
    model = ast.ClassDef(
        name="Order",
        bases=[load(BaseModel.__name__)],
        keywords=[],
        body=[field("sku", "str"), field("quantity", "int"), *validators],
        decorator_list=[],
    )
    module = ast.Module(body=[*collector.import_statements(), model], type_ignores=[])
    return ast.fix_missing_locations(module)


def main() -> None:
    module = generate_order_model()
    source = ast.unparse(module)
    print("# Generated source")
    print(source)

    # Run the source as printed: that text is what a generator writes out.
    namespace: dict[str, Any] = {}
    exec(compile(source, "<generated Order>", "exec"), namespace)
    order_model: type[BaseModel] = namespace["Order"]

    # This passes only because the validator received the prefixes as `options`.
    print("\n# Valid input")
    order = order_model(sku="SKU-1042", quantity=3)
    print(repr(order))

    print("\n# Invalid input")
    try:
        order_model(sku="XYZ-7", quantity=0)
    except ValidationError as error:
        print(error)
    else:
        raise SystemExit("invalid input was accepted")


if __name__ == "__main__":
    main()
