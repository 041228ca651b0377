"""Collects the objects that generated code refers to and turns them into imports."""

from __future__ import annotations

import ast
import keyword
import sys
from typing import Any, Protocol


class DependencyCollector(Protocol):
    """What `build_validator_node` needs of a collector: one method, called with each object that
    the generated code refers to; its return value is ignored."""

    def add_python_type_dependency(self, obj: Any, /) -> object: ...


def _is_name(text: object) -> bool:
    return isinstance(text, str) and text.isidentifier() and not keyword.iskeyword(text)


def _attribute_of_a_class(named: str, qualname: str, module: str) -> ValueError:
    return ValueError(
        f"cannot import {named}: it is an attribute of {qualname.rpartition('.')[0]}, not a name at the top level "
        f"of {module}"
    )


def _import_name(obj: Any) -> tuple[str, str]:
    """The module and the name that ``from <module> import <name>`` gives this very object by.

    Raises ValueError, naming the object and why, where no such import line exists: the
    generated code could not bring the object back.
    """
    name = getattr(obj, "__name__", None)
    if not isinstance(name, str):
        raise ValueError(f"cannot import {obj!r}: it has no __name__ to import it by")
    module = getattr(obj, "__module__", None)
    qualname = getattr(obj, "__qualname__", name)
    qualname = qualname if isinstance(qualname, str) else name
    if not isinstance(module, str) or not all(_is_name(part) for part in module.split(".")):
        if "." in qualname and "<locals>" not in qualname.split("."):
            # A method of a builtin type (str.strip) or of an object has no __module__ at all.
            raise _attribute_of_a_class(f"{qualname} ({obj!r})", qualname, "a module")
        raise ValueError(f"cannot import {name} ({obj!r}): its __module__ {module!r} is not a module name")
    if module == "__main__":
        # The running script or session: a generated module that imports from __main__ gets
        # whatever program runs it then.
        raise ValueError(
            f"cannot import {name} ({obj!r}): it is defined in __main__, the running script or session; "
            "define it in a module that the generated code can import"
        )
    if name == "<lambda>":
        raise ValueError(f"cannot import {obj!r} from {module}: a lambda has no name; define it with def")
    if "<locals>" in qualname.split("."):
        raise ValueError(
            f"cannot import {module}.{qualname}: it is defined inside a function; only names at the top "
            f"level of {module} can be imported"
        )
    if "." in qualname:
        raise _attribute_of_a_class(f"{module}.{qualname}", qualname, module)
    if not _is_name(name):
        raise ValueError(f"cannot import {obj!r} from {module}: its __name__ {name!r} is not an identifier")
    # Where the module is loaded, the name must give back this very object; a module not yet
    # imported is not imported here, since importing runs its code.
    loaded = sys.modules.get(module)
    if loaded is not None and getattr(loaded, name, None) is not obj:
        raise ValueError(f"cannot import {name} ({obj!r}) from {module}: {module}.{name} is not this object")
    return module, name


def _clash(name: str, first: tuple[str, Any], second: tuple[str, Any]) -> ValueError:
    (first_module, first_obj), (second_module, second_obj) = first, second
    return ValueError(
        f"cannot import {first_module}.{name} ({first_obj!r}) and {second_module}.{name} ({second_obj!r}) "
        f"both under the name {name}: the second import would replace the first, and the generated code would "
        "use one object for both; give one of them another name"
    )


class AstDependencyGenerator:
    """Records each registered object once, in first-seen order, and writes the imports that
    bring them back.

    Registration accepts any object, as `build_validator_node` expects of a collector; an object
    that cannot be imported by a name (see `_import_name`), or two objects that would be imported
    under one name, are named, with the reason, in the ValueError that asking for the import
    lines then raises.
    """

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
        """One ``from <module> import <names>`` per module, modules in first-seen order.

        Raises ValueError where a registered object cannot be imported by its name, or where two
        different objects would be imported under one name.
        """
        names_by_module: dict[str, list[str]] = {}
        # The generated module has one namespace: a name imported twice keeps the last object.
        imported: dict[str, tuple[str, Any]] = {}
        for obj in self._dependencies:
            # Checked here, not at registration: the build must go on whatever it registers.
            module, name = _import_name(obj)
            if name in imported:
                raise _clash(name, imported[name], (module, obj))
            imported[name] = (module, obj)
            names_by_module.setdefault(module, []).append(name)
        return [
            ast.ImportFrom(module=module, names=[ast.alias(name=name) for name in names], level=0)
            for module, names in names_by_module.items()
        ]

    def import_source(self) -> str:
        """The import statements as source text, one line each, as ``ast.unparse`` writes them."""
        return "\n".join(ast.unparse(statement) for statement in self.import_statements())
