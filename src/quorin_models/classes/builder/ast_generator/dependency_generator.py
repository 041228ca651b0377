"""Collects the objects that generated code refers to and turns them into imports."""

from __future__ import annotations

import ast
import builtins
import keyword
import sys
from typing import Any, Protocol

__all__ = ["AstDependencyGenerator", "DependencyCollector"]


class DependencyCollector(Protocol):
    """What `build_validator_node` needs of a collector: one method, called with each object that
    the generated code refers to; its return value is ignored."""

    def add_python_type_dependency(self, obj: Any, /) -> object: ...


def _is_name(text: object) -> bool:
    return isinstance(text, str) and text.isidentifier() and not keyword.iskeyword(text)


def _attribute_of_a_class(named: str, qualname: str, module: str) -> str:
    return (
        f"cannot import {named}: it is an attribute of {qualname.rpartition('.')[0]}, not a name at the top level "
        f"of {module}"
    )


def _import_name(obj: Any) -> tuple[str, str] | str:
    """The module and the name that ``from <module> import <name>`` gives this very object by.

    Where no such import line exists (the generated code could not bring the object back), the
    text that names the object and says why.
    """
    name = getattr(obj, "__name__", None)
    if not isinstance(name, str):
        return f"cannot import {obj!r}: it has no __name__ to import it by"
    module = getattr(obj, "__module__", None)
    qualname = getattr(obj, "__qualname__", name)
    qualname = qualname if isinstance(qualname, str) else name
    if not isinstance(module, str) or not all(_is_name(part) for part in module.split(".")):
        if "." in qualname and "<locals>" not in qualname.split("."):
            # A method of a builtin type (str.strip) or of an object has no __module__ at all.
            return _attribute_of_a_class(f"{qualname} ({obj!r})", qualname, "a module")
        return f"cannot import {name} ({obj!r}): its __module__ {module!r} is not a module name"
    if module == "__main__":
        # The running script or session: a generated module that imports from __main__ gets
        # whatever program runs it then.
        return (
            f"cannot import {name} ({obj!r}): it is defined in __main__, the running script or session; "
            "define it in a module that the generated code can import"
        )
    if name == "<lambda>":
        return f"cannot import {obj!r} from {module}: a lambda has no name; define it with def"
    if "<locals>" in qualname.split("."):
        return (
            f"cannot import {module}.{qualname}: it is defined inside a function; only names at the top "
            f"level of {module} can be imported"
        )
    if "." in qualname:
        return _attribute_of_a_class(f"{module}.{qualname}", qualname, module)
    if not _is_name(name):
        return f"cannot import {obj!r} from {module}: its __name__ {name!r} is not an identifier"
    # Where the module is loaded, the name must give back this very object; a module not yet
    # imported is not imported here, since importing runs its code.
    loaded = sys.modules.get(module)
    if loaded is not None and getattr(loaded, name, None) is not obj:
        return f"cannot import {name} ({obj!r}) from {module}: {module}.{name} is not this object"
    return module, name


# The names that every generated validator method uses itself, with the object that it means by
# each (None: its own parameter) and where it uses it:
#
#     @field_validator(prop_name)
#     @classmethod
#     def validator_name(cls: type, value: Any) -> Any:
#         return validator(value)
#
# An imported object under a parameter's name is hidden by the parameter inside the method (a
# validator named value would be called as value(value), on the value itself), and one under a
# built-in's name replaces the built-in for the whole generated module. `field_validator` and
# `Any` are registered by every build, so another object under either name is a clash.
_NAMES_OF_THE_METHOD: dict[str, tuple[object, str]] = {
    "cls": (None, "the parameter cls of every generated validator method (cls: type), which hides it there"),
    "value": (
        None,
        "the parameter value of every generated validator method (value: Any), which hides it there: "
        "the method's return value(value) would call the value it validates",
    ),
    "classmethod": (
        builtins.classmethod,
        "the built-in that every generated validator method is decorated with (@classmethod), which it would replace",
    ),
    "type": (
        builtins.type,
        "the built-in that every generated validator method annotates cls with (cls: type), which it would replace",
    ),
}


def _shadowed(module: str, name: str, obj: Any) -> str | None:
    """Why the object cannot be imported under a name that the generated method uses itself, if so."""
    meant = _NAMES_OF_THE_METHOD.get(name)
    if meant is None or meant[0] is obj:
        return None
    return (
        f"cannot import {module}.{name} ({obj!r}) under the name {name}: that name is {meant[1]}; give it another name"
    )


def _clash(name: str, first: tuple[str, Any], second: tuple[str, Any]) -> str:
    (first_module, first_obj), (second_module, second_obj) = first, second
    return (
        f"cannot import {first_module}.{name} ({first_obj!r}) and {second_module}.{name} ({second_obj!r}) "
        f"both under the name {name}: the second import would replace the first, and the generated code would "
        "use one object for both; give one of them another name"
    )


class AstDependencyGenerator:
    """Records each registered object once, in first-seen order, and writes the imports that
    bring them back.

    Registration accepts any object, as `build_validator_node` expects of a collector. Asking
    for the import lines raises a ValueError that names, one line each, every object that cannot
    be imported by a name (see `_import_name`), every object under a name that the generated
    method uses itself, and every two objects that would be imported under one name, each with
    the reason.
    """

    def __init__(self) -> None:
        # Each object under its id, in first-seen order; the dict holds the object, so that its
        # id cannot be another's while it is here.
        self._first_seen: dict[int, Any] = {}

    def add_python_type_dependency(self, obj: Any) -> None:
        # Identity, not equality: registered objects need not be hashable. The record is one
        # dict operation that tests again, so that builds on several threads never record an
        # object twice: it runs no Python code, and a free-threaded build does it under the
        # dict's lock. The test before it spares the object seen already (most registrations).
        if id(obj) not in self._first_seen:
            self._first_seen.setdefault(id(obj), obj)

    @property
    def dependencies(self) -> list[Any]:
        # A copy is made whole under the dict's lock, whatever other threads register meanwhile.
        return list(self._first_seen.copy().values())

    def import_statements(self) -> list[ast.stmt]:
        """One ``from <module> import <names>`` per module, modules in first-seen order.

        Raises ValueError, with one line for each fault in the order of registration, where a
        registered object cannot be imported by its name, would be imported under a name that the
        generated method uses itself, or would share its name with another.
        """
        names_by_module: dict[str, list[str]] = {}
        # The generated module has one namespace: a name imported twice keeps the last object.
        imported: dict[str, tuple[str, Any]] = {}
        faults: list[str] = []
        for obj in self.dependencies:
            # Checked here, not at registration: the build must go on whatever it registers.
            found = _import_name(obj)
            if isinstance(found, str):
                faults.append(found)
                continue
            module, name = found
            shadowed = _shadowed(module, name, obj)
            if shadowed is not None:
                faults.append(shadowed)
            elif name in imported:
                faults.append(_clash(name, imported[name], (module, obj)))
            else:
                imported[name] = (module, obj)
                names_by_module.setdefault(module, []).append(name)
        if faults:
            # All at once, so that one run shows everything to mend.
            raise ValueError("\n".join(faults))
        return [
            ast.ImportFrom(module=module, names=[ast.alias(name=name) for name in names], level=0)
            for module, names in names_by_module.items()
        ]

    def import_source(self) -> str:
        """The import statements as source text, one line each, as ``ast.unparse`` writes them."""
        return "\n".join(ast.unparse(statement) for statement in self.import_statements())
