# The extension's namespace holds these imports, so they are re-exported as it has them.
import ast as ast
from collections.abc import Callable as Callable
from datetime import date as date
from datetime import datetime as datetime
from typing import Any as Any

from pydantic import field_validator as field_validator

from quorin_models.classes.builder.ast_generator.dependency_generator import (
    AstDependencyGenerator as AstDependencyGenerator,
)

def build_validator_node(
    prop_name: str,
    validator_name: str,
    ast_dependency_generator: AstDependencyGenerator,
    validator: Callable[[type, Any], Any],
    options: list[Any] | None = None,
) -> ast.FunctionDef | ast.stmt: ...
