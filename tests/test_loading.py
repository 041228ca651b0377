"""Load rules of the extension: what the create and exec steps record, bind and refuse.

The load state is process-wide, so every scenario runs in a fresh interpreter and
prints one JSON line that the test asserts on.
"""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import site
import struct
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path
from typing import Any

import pytest

from conftest import CHILD_HASH_SEED, CHILD_TIMEOUT, MODULE_NAME, run_python, time_limit

SUPPORT = Path(__file__).parent / "support"

PRELUDE = f"""\
import importlib, importlib.util, json, sys
NAME = {MODULE_NAME!r}
def report(**result):
    print(json.dumps(result))
"""

# The extension under test was built for the interpreter that runs the tests.
BUILT_FOR = "{}.{}".format(*sys.version_info[:2])
OTHER_MINOR = "3.10" if BUILT_FOR != "3.10" else "3.11"
VERSION_MISMATCH = (
    f"compile time Python version {BUILT_FOR} of module '{MODULE_NAME}' does not match runtime version {{}}"
)
ONE_INTERPRETER = "Interpreter change detected - this module can only be loaded into one interpreter per process."
ALREADY_IMPORTED = "Module 'build_validator_node' has already been imported. Re-initialisation is not supported."
PUBLIC_NAMES = sorted(
    ["ast", "Callable", "date", "datetime", "Any", "field_validator", "AstDependencyGenerator", "build_validator_node"]
)


def child(code: str, *args: str, env: dict[str, str] | None = None, preamble: str = "") -> Any:
    """Runs the scenario in a fresh interpreter and returns what it reported."""
    proc = run_python(PRELUDE + preamble + textwrap.dedent(code), *args, env=env)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_reimport_returns_the_recorded_module_as_it_stands() -> None:
    result = child(
        """
        first = importlib.import_module(NAME)
        first.date = "rebound"
        del sys.modules[NAME]
        second = importlib.import_module(NAME)
        report(same=second is first, date=second.date, table=sys.modules[NAME] is first)
        """
    )
    assert result == {"same": True, "date": "rebound", "table": True}


def test_namespace_after_load() -> None:
    result = child(
        """
        module = importlib.import_module(NAME)
        import ast, collections.abc, datetime, typing, pydantic
        from quorin_models.classes.builder.ast_generator import dependency_generator
        ns = vars(module)
        expected = {
            "ast": ast,
            "Callable": collections.abc.Callable,
            "date": datetime.date,
            "datetime": datetime.datetime,
            "Any": typing.Any,
            "field_validator": pydantic.field_validator,
            "AstDependencyGenerator": dependency_generator.AstDependencyGenerator,
        }
        spec = module.__spec__
        report(
            mismatched=[key for key, value in expected.items() if ns.get(key) is not value],
            public=sorted(key for key in ns if not key.startswith("__")),
            callable=callable(ns.get("build_validator_node")),
            doc=["__doc__" in ns, ns.get("__doc__")],
            name=ns["__name__"],
            package=ns["__package__"],
            file=ns["__file__"] == spec.origin,
            loader=ns["__loader__"] is spec.loader,
            path="__path__" in ns,
        )
        """
    )
    assert result == {
        "mismatched": [],
        "public": PUBLIC_NAMES,  # exact: `classmethod` in particular is not bound
        "callable": True,
        "doc": [True, None],
        "name": MODULE_NAME,
        "package": MODULE_NAME.rpartition(".")[0],
        "file": True,
        "loader": True,
        "path": False,
    }


def test_second_module_object_from_one_module_spec_is_refused() -> None:
    result = child(
        """
        spec = importlib.util.find_spec(NAME)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
            refused = None
        except Exception as exc:
            refused = [type(exc).__name__, str(exc)]
        first.date = "rebound"
        snapshot = dict(vars(first))
        spec.loader.exec_module(first)
        after = vars(first)
        report(
            distinct=first is not second,
            refused=refused,
            second_public=sorted(key for key in vars(second) if not key.startswith("__")),
            unchanged=after.keys() == snapshot.keys()
            and all(after[key] is value for key, value in snapshot.items()),
            table=sys.modules.get(NAME) is first,
            created_later_is_first=importlib.util.module_from_spec(spec) is first,
        )
        """
    )
    assert result == {
        "distinct": True,
        "refused": ["RuntimeError", ALREADY_IMPORTED],
        "second_public": [],
        "unchanged": True,
        "table": True,
        "created_later_is_first": True,
    }


# Runs code in a new subinterpreter of a kind and returns its error as [type, text], or None.
# "legacy" shares the main interpreter's lock and runs the create step; "isolated" has a lock of
# its own (3.12 on), and the import system refuses the module there before the create step.
SUBINTERPRETERS = """
try:
    import _interpreters as interpreters  # 3.13 on

    def in_subinterpreter(kind, code):
        sub = interpreters.create(kind)
        try:
            error = interpreters.exec(sub, code)
            return None if error is None else [error.type.__name__, error.msg]
        finally:
            interpreters.destroy(sub)

except ImportError:
    import _xxsubinterpreters as interpreters

    def in_subinterpreter(kind, code):
        sub = interpreters.create(isolated=kind == "isolated") if sys.version_info >= (3, 12) else interpreters.create()
        try:
            interpreters.run_string(sub, code)
            return None
        # Matched by name: in a runtime after the first, the module no longer has the attribute.
        except Exception as exc:
            if type(exc).__name__ != "RunFailedError":
                raise
            kind, _, text = str(exc).partition(": ")
            return [kind.removeprefix("<class '").removesuffix("'>"), text]
        finally:
            interpreters.destroy(sub)
"""
KINDS = ["legacy", "isolated"] if sys.version_info >= (3, 12) else ["legacy"]
REFUSED_BY_IMPORT_SYSTEM = ["ImportError", f"module {MODULE_NAME} does not support loading in subinterpreters"]
REFUSED_BY_MODULE = ["ImportError", ONE_INTERPRETER]
# What a subinterpreter that imports the module runs: the module must work there.
IMPORT_AND_CALL = f"""
import ast, {MODULE_NAME} as module
class Collector:
    def add_python_type_dependency(self, obj):
        pass
def check(value):
    return value
assert isinstance(module.build_validator_node("p", "v", Collector(), check), ast.FunctionDef)
"""


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("main_load", ["succeeds", "fails"])
def test_second_interpreter_is_refused(kind: str, main_load: str) -> None:
    result = child(
        """
        failing = sys.argv[1] == "fails"
        if failing:
            sys.modules["pydantic"] = None
        try:
            importlib.import_module(NAME)
            main = "loaded"
        except ImportError as exc:
            main = type(exc).__name__
        sub_error = in_subinterpreter(sys.argv[2], sys.argv[3])
        if failing:
            del sys.modules["pydantic"]
        # The main interpreter still owns the module and may load it again.
        module = importlib.import_module(NAME)
        report(main=main, sub_error=sub_error, main_after=callable(module.build_validator_node))
        """,
        main_load,
        kind,
        IMPORT_AND_CALL,
        preamble=SUBINTERPRETERS,
    )
    assert result == {
        "main": "loaded" if main_load == "succeeds" else "ModuleNotFoundError",
        "sub_error": REFUSED_BY_MODULE if kind == "legacy" else REFUSED_BY_IMPORT_SYSTEM,
        "main_after": True,
    }


def test_a_subinterpreter_that_imports_first_owns_the_module() -> None:
    # An isolated subinterpreter is refused before anything is recorded; the first legacy one
    # then owns the module. Once it is gone, every later import, in the main interpreter or in
    # another subinterpreter, is refused before the create step reaches the state it left.
    result = child(
        """
        isolated = [in_subinterpreter("isolated", sys.argv[1]) for kind in KINDS if kind == "isolated"]
        owner = in_subinterpreter("legacy", sys.argv[1])
        main = []
        for _ in range(3):
            try:
                importlib.import_module(NAME)
                main.append(None)
            except ImportError as exc:
                main.append([type(exc).__name__, str(exc)])
        report(isolated=isolated, owner=owner, main=main, other=in_subinterpreter("legacy", sys.argv[1]),
               in_table=NAME in sys.modules)
        """,
        IMPORT_AND_CALL,
        preamble=SUBINTERPRETERS + f"KINDS = {KINDS!r}\n",
    )
    assert result == {
        "isolated": [REFUSED_BY_IMPORT_SYSTEM] if "isolated" in KINDS else [],
        "owner": None,
        "main": [REFUSED_BY_MODULE] * 3,
        "other": REFUSED_BY_MODULE,
        "in_table": False,
    }


@pytest.fixture(scope="module")
def fake_version_env(tmp_path_factory: pytest.TempPathFactory) -> Any:
    """Environments whose interpreter reports another version text to extensions, bound lazily or
    at once. An rtld auditor redirects the bindings, so that it takes whether libpython is shared
    or linked into the executable."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the auditor")
    library = tmp_path_factory.mktemp("audit") / "libfakepyversion.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-o", str(library), str(SUPPORT / "fake_py_version_audit.c")],
        check=True,
        capture_output=True,
    )

    def make(version: str, binding: str = "lazy", **extra: str) -> dict[str, str]:
        env = dict(os.environ)
        env["LD_AUDIT"] = ":".join(filter(None, [env.get("LD_AUDIT"), str(library)]))
        env["FAKE_PY_VERSION"] = version
        env.pop("LD_BIND_NOW", None)
        if binding == "now":
            env["LD_BIND_NOW"] = "1"
        env.update(extra)
        return env

    return make


# Reports the version text that extensions see, so a fake that failed to take cannot pass for a
# silent check.
SEEN_VERSION = """
import ctypes
get_version = ctypes.pythonapi.Py_GetVersion
get_version.restype = ctypes.c_char_p
seen = get_version().decode()
"""


@pytest.mark.parametrize(
    ("version", "runtime"),
    [
        (f"{BUILT_FOR}.99 (main, Jan  1 2030, 00:00:00) [GCC 12.2.0]", None),
        (f"{OTHER_MINOR}.4 (main, Jun  7 2023, 00:00:00) [GCC 12.2.0]", OTHER_MINOR),
        (f"{BUILT_FOR}0.1 (main)", f"{BUILT_FOR}0"),  # the minor number is read whole, not as a prefix
        (f"2.{sys.version_info.minor}.0 (main)", f"2.{sys.version_info.minor}"),
    ],
)
@pytest.mark.parametrize("binding", ["lazy", "now"])
def test_version_check(fake_version_env: Any, version: str, runtime: str | None, binding: str) -> None:
    result = child(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            first = importlib.import_module(NAME)
            del sys.modules[NAME]
            again = importlib.import_module(NAME)
        report(
            seen=seen,
            warnings=[[w.category.__name__, str(w.message)] for w in caught
                      if "compile time" in str(w.message)],
            same=again is first,
            loaded=callable(first.build_validator_node),
        )
        """,
        env=fake_version_env(version, binding),
        preamble=SEEN_VERSION,
    )
    expected = [] if runtime is None else [["RuntimeWarning", VERSION_MISMATCH.format(runtime)]]
    assert result == {"seen": version, "warnings": expected, "same": True, "loaded": True}


def test_version_warning_as_error_fails_the_load_until_relaxed(fake_version_env: Any) -> None:
    result = child(
        """
        import warnings
        try:
            importlib.import_module(NAME)
            first = None
        except RuntimeWarning as exc:
            first = [type(exc).__name__, str(exc), NAME in sys.modules]
        warnings.resetwarnings()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module = importlib.import_module(NAME)
        report(
            seen=seen,
            first=first,
            # The failed load started over, so the check ran and warned again.
            second=[str(w.message) for w in caught if "compile time" in str(w.message)],
            loaded=callable(module.build_validator_node),
        )
        """,
        env=fake_version_env(f"{OTHER_MINOR}.4 (main) [GCC 12.2.0]", PYTHONWARNINGS="error::RuntimeWarning"),
        preamble=SEEN_VERSION,
    )
    message = VERSION_MISMATCH.format(OTHER_MINOR)
    assert result == {
        "seen": f"{OTHER_MINOR}.4 (main) [GCC 12.2.0]",
        "first": ["RuntimeWarning", message, False],
        "second": [message],
        "loaded": True,
    }


def test_missing_pydantic_abandons_a_partial_namespace_and_a_later_load_starts_over() -> None:
    result = child(
        """
        sys.modules["pydantic"] = None
        try:
            importlib.import_module(NAME)
            via_import = None
        except ImportError as exc:
            via_import = [type(exc).__name__, str(exc), NAME in sys.modules]
        spec = importlib.util.find_spec(NAME)
        abandoned = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(abandoned)
            direct = None
        except ImportError as exc:
            direct = [type(exc).__name__, str(exc)]
        names = sorted(key for key in vars(abandoned) if not key.startswith("__"))
        left_in_table = sys.modules.get(NAME) is abandoned
        del sys.modules["pydantic"], sys.modules[NAME]
        module = importlib.import_module(NAME)
        import pydantic
        report(
            via_import=via_import,
            direct=direct,
            names=names,
            left_in_table=left_in_table,
            fresh=module is not abandoned,
            bound=module.field_validator is pydantic.field_validator
            and callable(module.build_validator_node),
        )
        """
    )
    halted = ["ModuleNotFoundError", "import of pydantic halted; None in sys.modules"]
    assert result == {
        "via_import": [*halted, False],
        "direct": halted,
        "names": sorted(["ast", "Callable", "date", "datetime", "Any"]),
        "left_in_table": True,  # the module-table entry made during the load is not rolled back
        "fresh": True,
        "bound": True,
    }


CANNOT_IMPORT = {"error": ["ImportError", "cannot import name field_validator"], "cause": "None", "context": "None"}


@pytest.mark.parametrize(
    ("setup", "table_entry", "expected"),
    [
        pytest.param("", False, CANNOT_IMPORT, id="missing"),
        pytest.param("", True, {"bound": "entry"}, id="module-table-entry"),
        pytest.param(
            """
            def __getattr__(name):
                if name == "field_validator":
                    raise ValueError(name)
                raise AttributeError(name)
            fake.__getattr__ = __getattr__
            """,
            True,
            CANNOT_IMPORT,
            id="read-raises-other-error",
        ),
        pytest.param("del fake.__name__", True, CANNOT_IMPORT, id="nameless-module"),
    ],
)
def test_pydantic_without_field_validator(setup: str, table_entry: bool, expected: Any) -> None:
    result = child(
        """
        import textwrap, types
        fake = types.ModuleType("pydantic")
        exec(textwrap.dedent(sys.argv[1]))
        sys.modules["pydantic"] = fake
        entry = object()
        if sys.argv[2] == "entry":
            sys.modules["pydantic.field_validator"] = entry
        try:
            module = importlib.import_module(NAME)
        except Exception as exc:
            report(error=[type(exc).__name__, str(exc)], cause=repr(exc.__cause__),
                   context=repr(exc.__context__))
        else:
            bound = module.field_validator
            report(bound="entry" if bound is entry else repr(bound))
        """,
        setup,
        "entry" if table_entry else "none",
    )
    assert result == expected


@pytest.mark.parametrize("prior", ["absent", "object", "None"])
def test_module_table_entry_under_the_full_name(prior: str) -> None:
    # The entry function is found by the last name component, so the other name ends the same.
    result = child(
        """
        origin = importlib.util.find_spec(NAME).origin
        marker = {"object": object(), "None": None}.get(sys.argv[1])
        if sys.argv[1] != "absent":
            sys.modules[NAME] = marker
        spec = importlib.util.spec_from_file_location("elsewhere.build_validator_node", origin)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        entry = sys.modules.get(NAME, "<absent>")
        report(
            name=module.__name__,
            loaded=callable(module.build_validator_node),
            entry="module" if entry is module else "marker" if entry is marker else repr(entry),
        )
        """,
        prior,
    )
    assert result == {
        "name": "elsewhere.build_validator_node",
        "loaded": True,
        "entry": "module" if prior == "absent" else "marker",
    }


# The import system's loader finds the file through `spec.origin`, so a module spec
# without an origin cannot go through it. The create step is reached instead through
# the public C API: the definition from the entry function and the crafted module spec
# go to PyModule_FromDefAndSpec2, which itself reads only the `name`.
@pytest.mark.parametrize(
    ("make_spec", "expected"),
    [
        pytest.param(
            "ModuleSpec(NAME, loader, origin=None)",
            {
                "__file__": None,
                "__path__": "<absent>",
                "__loader__": "<loader>",
                "__package__": MODULE_NAME.rpartition(".")[0],
            },
            id="origin-none",
        ),
        pytest.param(
            "ModuleSpec(NAME, loader, origin=origin, is_package=True)",
            {"__file__": "<origin>", "__path__": "<locations>", "__loader__": "<loader>", "__package__": MODULE_NAME},
            id="search-locations",
        ),
        pytest.param(
            "types.SimpleNamespace(name=NAME)",
            {"__file__": "<absent>", "__path__": "<absent>", "__loader__": None, "__package__": None},
            id="attributes-missing",
        ),
        pytest.param(
            "type('Spec', (), {'name': NAME, 'loader': None, 'origin': None,"
            " 'parent': property(lambda self: 1 / 0)})()",
            {"error": ["ZeroDivisionError", "division by zero"]},
            id="attribute-read-raises",
        ),
    ],
)
def test_create_step_copies_module_spec_attributes(make_spec: str, expected: Any) -> None:
    result = child(
        """
        import ctypes, types
        from importlib.machinery import ExtensionFileLoader, ModuleSpec
        origin = importlib.util.find_spec(NAME).origin
        loader = ExtensionFileLoader(NAME, origin)
        library = ctypes.PyDLL(origin)
        library.PyInit_build_validator_node.restype = ctypes.c_void_p
        definition = library.PyInit_build_validator_node()
        create = ctypes.pythonapi.PyModule_FromDefAndSpec2
        create.restype = ctypes.py_object
        create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        spec = eval(sys.argv[1])
        try:
            module = create(definition, spec, sys.api_version)
        except Exception as exc:
            report(error=[type(exc).__name__, str(exc)])
            raise SystemExit
        known = {"<loader>": loader, "<origin>": origin,
                 "<locations>": getattr(spec, "submodule_search_locations", None)}
        def describe(key):
            if key not in vars(module):
                return "<absent>"
            value = vars(module)[key]
            for label, obj in known.items():
                if obj is not None and value is obj:
                    return label
            return value if value is None or isinstance(value, str) else repr(value)
        keys = ("__file__", "__path__", "__loader__", "__package__")
        report(**{key: describe(key) for key in keys})
        """,
        make_spec,
    )
    assert result == expected


@pytest.mark.parametrize(
    ("when", "expected"),
    [
        ("before", {"decorator": "other"}),
        ("after", {"decorator": "classmethod"}),
        ("deleted", {"error": ["NameError", "name 'classmethod' is not defined"]}),
    ],
)
def test_classmethod_is_taken_from_builtins_at_load(when: str, expected: Any) -> None:
    result = child(
        """
        import builtins
        import pydantic  # imported with the real classmethod in place

        class other(classmethod):
            pass

        when = sys.argv[1]
        if when == "before":
            builtins.classmethod = other
        elif when == "deleted":
            del builtins.classmethod
        try:
            module = importlib.import_module(NAME)
        except NameError as exc:
            report(error=[type(exc).__name__, str(exc)])
            raise SystemExit
        if when == "after":
            builtins.classmethod = other

        class Collector:
            def add_python_type_dependency(self, obj):
                pass

        def check(value, options=None):
            return value

        node = module.build_validator_node("prop", "check_prop", Collector(), check)
        report(decorator=node.decorator_list[1].id)
        """,
        when,
    )
    assert result == expected


def test_imports_bypass_builtins_import_and_take_a_loaded_ast_as_found() -> None:
    result = child(
        """
        import builtins, types
        import collections.abc, datetime, typing, pydantic
        pydantic.field_validator  # its lazy loading runs import statements of its own
        # Everything else that the load touches is imported first, so that only the
        # module's own imports could reach the replacement.
        import quorin_models.classes.builder.ast_generator.dependency_generator
        import quorin_models.classes.builder.ast_generator.helpers
        stand_in = types.ModuleType("ast")
        sys.modules["ast"] = stand_in
        seen = []
        real_import = builtins.__import__

        def recording_import(name, *args, **kwargs):
            seen.append(name)
            return real_import(name, *args, **kwargs)

        builtins.__import__ = recording_import
        module = importlib.import_module(NAME)
        builtins.__import__ = real_import
        report(seen=seen, ast=module.ast is stand_in, loaded=callable(module.build_validator_node))
        """
    )
    assert result == {"seen": [], "ast": True, "loaded": True}


# ---- One module per extension file ---------------------------------------------------------

STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE = 1, 2, 10
SHT_DYNSYM, SHN_UNDEF = 11, 0


def dynamic_symbols(path: str) -> list[tuple[str, int, bool]]:
    """Name, binding and whether it is defined, of each symbol that the dynamic loader sees."""
    data = Path(path).read_bytes()
    assert data[:4] == b"\x7fELF", path
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    shoff, shentsize, shnum = (
        struct.unpack_from(order + "Q10xHH", data, 0x28) if wide else struct.unpack_from(order + "I10xHH", data, 0x20)
    )
    section_format = order + ("IIQQQQIIQQ" if wide else "IIIIIIIIII")
    sections = [struct.unpack_from(section_format, data, shoff + index * shentsize) for index in range(shnum)]
    symbols = []
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != SHT_DYNSYM:
            continue
        names_offset = sections[link][4]
        for start in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            if wide:
                name, info, _, section, _, _ = struct.unpack_from(order + "IBBHQQ", data, start)
            else:
                name, _, _, info, _, section = struct.unpack_from(order + "IIIBBH", data, start)
            text = data[names_offset + name : data.index(b"\0", names_offset + name)].decode()
            symbols.append((text, info >> 4, section != SHN_UNDEF))
    return symbols


def test_the_file_exports_its_entry_function_alone() -> None:
    # Any other exported or unique symbol would be bound to one instance for every copy of the
    # file in the process, even under RTLD_LOCAL.
    symbols = dynamic_symbols(importlib.util.find_spec(MODULE_NAME).origin)
    exported = [name for name, binding, defined in symbols if defined and binding in (STB_GLOBAL, STB_WEAK)]
    assert exported == ["PyInit_build_validator_node"]
    assert [name for name, binding, _ in symbols if binding == STB_GNU_UNIQUE] == []


@pytest.fixture
def vendored_copy(tmp_path: Path) -> str:
    """A directory holding a second copy of the extension file, as `vendored.build_validator_node`."""
    origin = Path(importlib.util.find_spec(MODULE_NAME).origin)
    package = tmp_path / "vendored"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(origin, package / origin.name)
    return str(tmp_path)


COPY_NAME = "vendored.build_validator_node"
COPIES = f"""
import ast
sys.path.insert(0, sys.argv[1])
COPY = {COPY_NAME!r}


class Named:
    def __init__(self, name):
        self.__name__ = name


class Collector:
    def add_python_type_dependency(self, obj):
        pass


def check(value, options=None):
    return value


def tree(module):
    try:
        node = module.build_validator_node("p", "v", Collector(), check)
    except Exception as exc:
        return [type(exc).__name__, str(exc)]
    return ast.unparse(ast.fix_missing_locations(node))


def attempt(load):
    try:
        load()
    except Exception as exc:
        return [type(exc).__name__, str(exc)]
    return None
"""
# pydantic's own extension refuses a second interpreter, so a subinterpreter gets a stand-in
# that has what the load takes from it.
STAND_IN_PYDANTIC = """\
import sys, types
sys.modules["pydantic"] = types.ModuleType("pydantic")
def field_validator(*fields):
    return None
sys.modules["pydantic"].field_validator = field_validator
"""
PATH_SETUP = "import sys\nsys.path[:0] = {paths!r}\n"
TREE = "@{validator}('p')\n@classmethod\ndef v(cls: type, value: {any}) -> {any}:\n    return check(value)"


def test_copies_of_the_file_keep_separate_namespaces(vendored_copy: str) -> None:
    result = child(
        """
        original = importlib.import_module(NAME)
        sys.modules["pydantic"] = None
        failed = attempt(lambda: importlib.import_module(COPY))
        del sys.modules["pydantic"]
        after_failed_copy = tree(original)
        copy = importlib.import_module(COPY)
        copy.Any = Named("CopyAny")
        original.field_validator = Named("original_validator")
        report(
            failed=failed,
            after_failed_copy=after_failed_copy,
            original=tree(original),
            copy=tree(copy),
            recreated=[importlib.util.module_from_spec(importlib.util.find_spec(name)) is module
                       for name, module in ((NAME, original), (COPY, copy))],
        )
        """,
        vendored_copy,
        preamble=COPIES,
    )
    assert result == {
        "failed": ["ModuleNotFoundError", "import of pydantic halted; None in sys.modules"],
        "after_failed_copy": TREE.format(validator="field_validator", any="Any"),
        "original": TREE.format(validator="original_validator", any="Any"),
        "copy": TREE.format(validator="field_validator", any="CopyAny"),
        "recreated": [True, True],
    }


def test_copies_of_the_file_keep_separate_load_rules(vendored_copy: str) -> None:
    # Each copy has an owning interpreter of its own: a subinterpreter may own the copy while
    # the main interpreter owns the first module, and is then the only one that gets the copy.
    result = child(
        """
        original = importlib.import_module(NAME)
        owner = in_subinterpreter("legacy", PATH_SETUP.format(paths=[sys.argv[1]]) + STAND_IN + IMPORT_COPY)
        copy_in_main = attempt(lambda: importlib.import_module(COPY))
        report(owner=owner, copy_in_main=copy_in_main, original=tree(original))
        """,
        vendored_copy,
        preamble=SUBINTERPRETERS
        + COPIES
        + f"IMPORT_COPY = {IMPORT_AND_CALL.replace(MODULE_NAME, COPY_NAME)!r}\n"
        + f"STAND_IN = {STAND_IN_PYDANTIC!r}\nPATH_SETUP = {PATH_SETUP!r}\n",
    )
    assert result == {
        "owner": None,
        "copy_in_main": REFUSED_BY_MODULE,
        "original": TREE.format(validator="field_validator", any="Any"),
    }


# ---- A fresh load per runtime --------------------------------------------------------------


def embedding_flags() -> tuple[list[str], list[str]]:
    """Compiler and linker flags for a program that embeds the running interpreter."""
    version, abiflags = sysconfig.get_config_var("VERSION"), sysconfig.get_config_var("ABIFLAGS") or ""
    folders = [sysconfig.get_config_var("BINDIR"), os.path.dirname(os.path.realpath(sys._base_executable))]
    names = [f"python{version}{abiflags}-config", f"python{version}-config"]
    found = [os.path.join(folder, name) for folder in folders if folder for name in names]
    config = next((path for path in found if os.access(path, os.X_OK)), None)
    if config is not None:

        def run(*options: str) -> list[str]:
            return subprocess.run([config, *options], check=True, capture_output=True, text=True).stdout.split()

        cflags, ldflags = run("--includes"), run("--embed", "--ldflags")
    else:
        # The same flags, from the data the config script is made of.
        paths = sysconfig.get_paths()
        cflags = [f"-I{paths['include']}", f"-I{paths['platinclude']}"]
        ldflags = [] if sysconfig.get_config_var("Py_ENABLE_SHARED") else [f"-L{sysconfig.get_config_var('LIBPL')}"]
        ldflags += [f"-L{sysconfig.get_config_var('LIBDIR')}", f"-lpython{version}{abiflags}"]
        ldflags += sysconfig.get_config_var("LIBS").split() + sysconfig.get_config_var("SYSLIBS").split()
    # Where libpython is a static archive, the program takes all of it, not only what it calls
    # itself, and exports its symbols, so that extension modules find what they use (the config
    # script leaves both out; neither changes a link against the shared library).
    library, linked = f"-lpython{version}{abiflags}", []
    for flag in ldflags:
        linked += ["-Wl,--whole-archive", flag, "-Wl,--no-whole-archive"] if flag == library else [flag]
    return cflags, linked + (sysconfig.get_config_var("LINKFORSHARED") or "").split()


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory: pytest.TempPathFactory) -> str:
    compiler = shutil.which("cc") or shutil.which("gcc")
    assert compiler is not None, "the extension itself needs a C compiler"
    program = tmp_path_factory.mktemp("embed") / "embed_runtimes"
    cflags, ldflags = embedding_flags()
    built = subprocess.run(
        [compiler, "-o", str(program), str(SUPPORT / "embed_runtimes.c"), *cflags, *ldflags],
        capture_output=True,
        text=True,
    )
    assert built.returncode == 0, built.stderr
    return str(program)


def run_runtimes(
    program: str, rounds: int, code: str, *options: str, preamble: str = ""
) -> subprocess.CompletedProcess[str]:
    """Runs the code in each of several runtimes, one after the other, of one process."""
    env = dict(os.environ)
    # The embedded interpreter finds the standard library of this installation and, through
    # the path handed to the code, the packages of the environment that runs the tests.
    env["PYTHONHOME"] = os.pathsep.join(dict.fromkeys([sys.base_prefix, sys.base_exec_prefix]))
    libdir = sysconfig.get_config_var("LIBDIR") or ""
    env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [libdir, env.get("LD_LIBRARY_PATH")]))
    env.pop("PYTHONPATH", None)
    env.setdefault("PYTHONHASHSEED", CHILD_HASH_SEED)
    setup = f"import site, sys\nsys.path[:0] = {sys.path!r}\nfor folder in {site.getsitepackages()!r}:\n"
    setup += "    site.addsitedir(folder)\n"
    return subprocess.run(
        [program, str(rounds), setup + PRELUDE + preamble + textwrap.dedent(code), *options],
        capture_output=True,
        text=True,
        env=env,
        timeout=time_limit(CHILD_TIMEOUT),
    )


# In 3.12.1 the interpreter's own `_datetime` and `_decimal` fail (a double free) when a later
# runtime imports them again. Where that happens, without this module, the rounds use the
# pure-Python datetime and a stand-in for pydantic (which imports both), so that what they test
# is the module's own state.
PURE_DEPENDENCIES = 'import sys\nsys.modules["_datetime"] = None\n' + STAND_IN_PYDANTIC


@pytest.fixture(scope="module")
def runtime_dependencies(embedding_program: str) -> str:
    """What the code of each round runs first: nothing where the real dependencies re-initialise."""
    probe = run_runtimes(embedding_program, 2, "import datetime, decimal, pydantic\nreport(round=ROUND)\n")
    reached = [json.loads(line)["round"] for line in probe.stdout.splitlines()]
    assert reached[:1] == [1], probe.stdout + probe.stderr  # the first runtime has what it needs
    real = probe.returncode == 0 and reached == [1, 2]
    print("dependencies in each runtime:", "real" if real else "pure-Python datetime, stand-in pydantic")
    return "" if real else PURE_DEPENDENCIES


# Imports the module in the main interpreter and makes a tree: [source, registrations] or the error.
IN_MAIN = """
import ast


class Collector:
    def __init__(self):
        self.registered = []

    def add_python_type_dependency(self, obj):
        self.registered.append(obj.__name__)


def check(value, options=None):
    return value


def in_main():
    try:
        module = importlib.import_module(NAME)
        collector = Collector()
        node = module.build_validator_node("p", "v", collector, check, [1])
    except Exception as exc:
        return [type(exc).__name__, str(exc)]
    return [ast.unparse(ast.fix_missing_locations(node)), collector.registered]
"""
MADE = [
    "@field_validator('p')\n@classmethod\ndef v(cls: type, value: Any) -> Any:\n    return check(value, options=[1])",
    ["date", "datetime", "Any", "field_validator", "check"],
]


def reports(proc: subprocess.CompletedProcess[str]) -> list[Any]:
    assert proc.returncode == 0, proc.stdout + proc.stderr
    rounds = [json.loads(line) for line in proc.stdout.splitlines()]
    for line in rounds:
        print(line)
    return rounds


def test_each_runtime_of_an_embedding_program_loads_the_module_afresh(
    embedding_program: str, runtime_dependencies: str
) -> None:
    # Three runtimes one after the other in one process. In the second a subinterpreter imports
    # the module first and owns it; in the others the main interpreter does.
    proc = run_runtimes(
        embedding_program,
        3,
        """
        def in_sub():
            return in_subinterpreter("legacy", PATH_SETUP.format(paths=sys.path) + SUB_SETUP + IMPORT_AND_CALL)

        if ROUND == 2:
            sub = in_sub()
            main = in_main()
        else:
            main = in_main()
            sub = in_sub()
        report(round=ROUND, main=main, sub=sub)
        """,
        preamble=runtime_dependencies
        + IN_MAIN
        + SUBINTERPRETERS
        + f"PATH_SETUP = {PATH_SETUP!r}\nSUB_SETUP = {runtime_dependencies or STAND_IN_PYDANTIC!r}\n"
        + f"IMPORT_AND_CALL = {IMPORT_AND_CALL!r}\n",
    )
    assert reports(proc) == [
        {"round": 1, "main": MADE, "sub": REFUSED_BY_MODULE},
        {"round": 2, "main": REFUSED_BY_MODULE, "sub": None},
        {"round": 3, "main": MADE, "sub": REFUSED_BY_MODULE},
    ]


def test_a_full_table_of_exit_functions_refuses_the_load(embedding_program: str, runtime_dependencies: str) -> None:
    # The state could not be forgotten at the end of such a runtime; the next runtime has room.
    proc = run_runtimes(
        embedding_program,
        2,
        "report(round=ROUND, main=[in_main(), in_main()])\n",
        "fill-exit-table",
        preamble=runtime_dependencies + IN_MAIN,
    )
    refused = [
        "ImportError",
        "cannot load build_validator_node: the interpreter's table of exit functions (Py_AtExit) is full",
    ]
    assert reports(proc) == [{"round": 1, "main": [refused, refused]}, {"round": 2, "main": [MADE, MADE]}]
