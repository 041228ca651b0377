"""Collects the objects that generated code refers to and turns them into imports."""

from __future__ import annotations

import ast
from typing import Any


class AstDependencyGenerator:
    """Records each registered object once, in first-seen order."""

    def __init__(self) -> None:
        self._dependencies: list[Any] = []
        self._seen: set[int] = set()

    def add_python_type_dependency(self, obj: Any) -> None:
        # Identity, not equality: registered objects need not be hashable.
        if id(obj) in self._seen:
            return
        self._seen.add(id(obj))
        self._dependencies.append(obj)

    @property
    def dependencies(self) -> list[Any]:
        return list(self._dependencies)

    def import_statements(self) -> list[ast.stmt]:
        """One ``from <module> import <names>`` per module, modules in first-seen order."""
        names_by_module: dict[str, list[str]] = {}
        for obj in self._dependencies:
            names = names_by_module.setdefault(obj.__module__, [])
            if obj.__name__ not in names:
                names.append(obj.__name__)
        return [
            ast.ImportFrom(module=module, names=[ast.alias(name=name) for name in names], level=0)
            for module, names in names_by_module.items()
        ]

    def import_source(self) -> str:
        """The import statements as source text, one line each, as ``ast.unparse`` writes them."""
        return "\n".join(ast.unparse(statement) for statement in self.import_statements())
