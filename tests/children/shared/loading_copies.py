"""What the programs on a second copy of the extension file share: its name, and the tree that
each copy makes."""

from __future__ import annotations

import ast
from typing import Any

from shared.childlib import Collector, check

# The copy lives in a directory of its own that the program puts first on sys.path.
COPY_NAME = "vendored.build_validator_node"


class Named:
    """An object that the tree names where the module reads it from its namespace."""

    def __init__(self, name: str) -> None:
        self.__name__ = name


def tree(module: Any) -> str | list[str]:
    """The source of a tree that the module makes, or the error as [type, text]."""
    try:
        node = module.build_validator_node("p", "v", Collector(), check)
    except Exception as exc:
        return [type(exc).__name__, str(exc)]
    return ast.unparse(ast.fix_missing_locations(node))
