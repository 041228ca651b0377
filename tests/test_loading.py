"""Load rules of the extension: what the create and exec steps record, bind and refuse.

The load state is process-wide, so every scenario runs in a fresh interpreter, a program of
tests/children (loading_*.py), and prints one JSON line that the test asserts on.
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
from pathlib import Path
from typing import Any

import pytest

from conftest import (
    CHILDREN,
    FREE_THREADED,
    GLIBC,
    MODULE_NAME,
    NO_LD_AUDIT,
    NO_SUBINTERPRETER_OWNER,
    c_compiler,
    run_child,
    run_command,
)
from shared.fast_nodes_trees import NODE_CLASS_NAMES
from shared.loading_copies import COPY_NAME
from shared.loading_subinterpreters import KINDS

SUPPORT = Path(__file__).parent / "support"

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


def child(program: str, *args: str, env: dict[str, str] | None = None) -> Any:
    """Runs tests/children/<program>.py in a fresh interpreter and returns what it reported."""
    proc = run_child(program, *args, env=env)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_reimport_returns_the_recorded_module_as_it_stands() -> None:
    result = child("loading_reimport")
    assert result == {"same": True, "date": "rebound", "table": True}


def test_namespace_after_load() -> None:
    result = child("loading_namespace")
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
    result = child("loading_second_module_object")
    assert result == {
        "distinct": True,
        "refused": ["RuntimeError", ALREADY_IMPORTED],
        "second_public": [],
        "unchanged": True,
        "table": True,
        "created_later_is_first": True,
    }


REFUSED_BY_IMPORT_SYSTEM = ["ImportError", f"module {MODULE_NAME} does not support loading in subinterpreters"]
REFUSED_BY_MODULE = ["ImportError", ONE_INTERPRETER]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("main_load", ["succeeds", "fails"])
def test_second_interpreter_is_refused(kind: str, main_load: str) -> None:
    result = child("loading_second_interpreter", main_load, kind)
    assert result == {
        "main": "loaded" if main_load == "succeeds" else "ModuleNotFoundError",
        "sub_error": REFUSED_BY_MODULE if kind == "legacy" and not FREE_THREADED else REFUSED_BY_IMPORT_SYSTEM,
        "main_after": True,
    }


@pytest.mark.skipif(FREE_THREADED, reason=NO_SUBINTERPRETER_OWNER)
def test_a_subinterpreter_that_imports_first_owns_the_module() -> None:
    # An isolated subinterpreter is refused before anything is recorded; the first legacy one
    # then owns the module. Once it is gone, every later import, in the main interpreter or in
    # another subinterpreter, is refused before the create step reaches the state it left.
    result = child("loading_subinterpreter_first")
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
    if not GLIBC:
        pytest.skip(NO_LD_AUDIT)
    compiler = c_compiler()
    if compiler is None:
        pytest.skip("no C compiler to build the auditor")
    library = tmp_path_factory.mktemp("audit") / "libfakepyversion.so"
    subprocess.run(
        [*compiler, "-shared", "-fPIC", "-o", str(library), str(SUPPORT / "fake_py_version_audit.c")],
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
    result = child("loading_version_check", env=fake_version_env(version, binding))
    # The warning names the frame that runs the exec step, as one of stack level 1 does.
    expected = [] if runtime is None else [["RuntimeWarning", VERSION_MISMATCH.format(runtime), True]]
    assert result == {"seen": version, "warnings": expected, "same": True, "loaded": True}


def test_version_warning_as_error_fails_the_load_until_relaxed(fake_version_env: Any) -> None:
    result = child(
        "loading_version_warning_as_error",
        env=fake_version_env(f"{OTHER_MINOR}.4 (main) [GCC 12.2.0]", PYTHONWARNINGS="error::RuntimeWarning"),
    )
    message = VERSION_MISMATCH.format(OTHER_MINOR)
    assert result == {
        "seen": f"{OTHER_MINOR}.4 (main) [GCC 12.2.0]",
        "first": ["RuntimeWarning", message, False],
        "second": [message],
        "loaded": True,
    }


def test_missing_pydantic_abandons_a_partial_namespace_and_a_later_load_starts_over() -> None:
    result = child("loading_missing_pydantic")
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
    ("fake", "table_entry", "expected"),
    [
        pytest.param("plain", False, CANNOT_IMPORT, id="missing"),
        pytest.param("plain", True, {"bound": "entry"}, id="module-table-entry"),
        pytest.param("read-raises", True, CANNOT_IMPORT, id="read-raises-other-error"),
        pytest.param("nameless", True, CANNOT_IMPORT, id="nameless-module"),
    ],
)
def test_pydantic_without_field_validator(fake: str, table_entry: bool, expected: Any) -> None:
    result = child("loading_pydantic_without_field_validator", fake, "entry" if table_entry else "none")
    assert result == expected


@pytest.mark.parametrize("prior", ["absent", "object", "None"])
def test_module_table_entry_under_the_full_name(prior: str) -> None:
    # The entry function is found by the last name component, so the other name ends the same.
    result = child("loading_table_entry_full_name", prior)
    assert result == {
        "name": "elsewhere.build_validator_node",
        "loaded": True,
        "entry": "module" if prior == "absent" else "marker",
    }


# The create step reached through the public C API with a crafted module spec, one that the
# import system's loader could not take (loading_create_step_spec.py says how).
@pytest.mark.parametrize(
    ("spec", "expected"),
    [
        pytest.param(
            "origin-none",
            {
                "__file__": None,
                "__path__": "<absent>",
                "__loader__": "<loader>",
                "__package__": MODULE_NAME.rpartition(".")[0],
            },
            id="origin-none",
        ),
        pytest.param(
            "search-locations",
            {"__file__": "<origin>", "__path__": "<locations>", "__loader__": "<loader>", "__package__": MODULE_NAME},
            id="search-locations",
        ),
        pytest.param(
            "attributes-missing",
            {"__file__": "<absent>", "__path__": "<absent>", "__loader__": None, "__package__": None},
            id="attributes-missing",
        ),
        pytest.param(
            "attribute-read-raises",
            {"error": ["ZeroDivisionError", "division by zero"]},
            id="attribute-read-raises",
        ),
        pytest.param(
            "name-read-again-raises",
            {"error": ["ZeroDivisionError", "division by zero"]},
            id="name-read-again-raises",
        ),
    ],
)
def test_create_step_copies_module_spec_attributes(spec: str, expected: Any) -> None:
    result = child("loading_create_step_spec", spec)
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
    result = child("loading_classmethod_from_builtins", when)
    assert result == expected


# The load reads the builtins module and its classmethod before it imports anything.
@pytest.mark.parametrize(
    ("missing", "error"),
    [
        ("module", ["KeyError", "'builtins'"]),
        ("classmethod", ["NameError", "name 'classmethod' is not defined"]),
    ],
)
def test_a_load_without_builtins_fails_before_it_imports(missing: str, error: list[str]) -> None:
    result = child("loading_without_builtins", missing)
    assert result == {"error": error, "imported_ast": False, "left_in_modules": False}


def test_a_failing_lookup_of_ast_in_the_module_table_fails_the_load_as_it_fails_import_ast() -> None:
    error = ["ZeroDivisionError", "the key cannot be compared"]
    assert child("loading_modules_key") == {"load": [error, 1], "statement": [error, 1]}


# A name missing from a module is looked for as a submodule in the module table, by the module's
# __name__; what that search meets is not what the load reports, but a failed table lookup.
@pytest.mark.parametrize(
    ("case", "error"),
    [
        ("name-raises", ["ImportError", "cannot import name Any"]),
        ("name-not-str", ["ImportError", "cannot import name Any"]),
        ("table-lookup-raises", ["ZeroDivisionError", "the key cannot be compared"]),
    ],
)
def test_a_from_import_looks_in_the_module_table_by_the_modules_name(case: str, error: list[str]) -> None:
    assert child("loading_from_import_fallback", case) == {"error": error, "context": None}


@pytest.mark.parametrize("registry", ["registry", "no-registry"])
def test_the_load_leaves_the_warnings_state_as_it_found_it(registry: str) -> None:
    """The load's samples swap in filters and a registry of their own (SampleWarnings): each
    must be back afterwards, or every later warning of the program would be an error."""
    result = child("loading_warnings_state", registry)
    assert result == {"same": {"filters": True, "entries": True, "registry": True}, "later": "shown"}


def test_imports_bypass_builtins_import_and_take_a_loaded_ast_as_found() -> None:
    result = child("loading_imports_bypass_builtins")
    assert result == {"seen": [], "recorded_after": ["keyword"], "ast": True, "loaded": True}


@pytest.mark.parametrize(
    ("case", "by_statement"),
    [
        pytest.param("warnings-key", ["filters"], id="warnings-key"),
        pytest.param("ast-initializing", ["ast"], id="ast-initializing"),
        pytest.param("ast-without-spec", [], id="ast-without-spec"),
    ],
)
def test_the_load_runs_caller_code_only_where_its_imports_do(case: str, by_statement: list[str]) -> None:
    """A str-subclass key in the warnings module's dict is never compared by the load; an `ast`
    still being initialised is waited for, as an import statement waits, and one without a spec is
    not (loading_caller_code.py)."""
    expected_by_load = [] if case == "warnings-key" else by_statement
    assert child("loading_caller_code", case) == {
        "by_load": expected_by_load,
        "by_statement": by_statement,
        "loaded": True,
    }


@pytest.mark.parametrize("case", ["ast-initialized-read", "ast-initializing-raises"])
def test_the_load_reads_whether_ast_is_being_initialised_as_often_as_import_ast(case: str) -> None:
    result = child("loading_caller_code", case)
    assert result["by_load"] == result["by_statement"]
    assert result["by_statement"][1] == ["ast"]


# Up to 3.12 the import system clears an error in reading whether a module is being initialised;
# from 3.13 on it raises it.
SPEC_ERROR_CLEARED = sys.version_info < (3, 13)


@pytest.mark.parametrize(
    ("case", "statement"),
    [
        *(
            pytest.param(case, ["ok"] if SPEC_ERROR_CLEARED else ["Refused", message, None], id=case)
            for case, message in [
                ("initializing-raises", "_initializing read"),
                ("initializing-truth-raises", "truth of _initializing"),
                ("spec-raises", "__spec__ read"),
            ]
        ),
        pytest.param(
            "none-in-table", ["ModuleNotFoundError", "import of ast halted; None in sys.modules", "ast"], id="none"
        ),
    ],
)
def test_an_odd_ast_in_the_module_table_is_met_as_import_ast_meets_it(case: str, statement: list[Any]) -> None:
    """The load takes `ast` as the statement does: the same success, or the same error
    (loading_odd_ast.py)."""
    assert child("loading_odd_ast", case) == {
        "by_statement": statement,
        "by_load": statement,
        "builds": statement == ["ok"],
    }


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
    """A directory holding a second copy of the extension file, as COPY_NAME."""
    origin = Path(importlib.util.find_spec(MODULE_NAME).origin)
    package = tmp_path / COPY_NAME.partition(".")[0]
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(origin, package / origin.name)
    return str(tmp_path)


TREE = "@{validator}('p')\n@classmethod\ndef v(cls: type, value: {any}) -> {any}:\n    return check(value)"


def test_copies_of_the_file_keep_separate_namespaces(vendored_copy: str) -> None:
    result = child("loading_copies_namespaces", vendored_copy)
    assert result == {
        "failed": ["ModuleNotFoundError", "import of pydantic halted; None in sys.modules"],
        "after_failed_copy": TREE.format(validator="field_validator", any="Any"),
        "original": TREE.format(validator="original_validator", any="Any"),
        "copy": TREE.format(validator="field_validator", any="CopyAny"),
        "recreated": [True, True],
    }


@pytest.mark.skipif(FREE_THREADED, reason=NO_SUBINTERPRETER_OWNER)
def test_copies_of_the_file_keep_separate_load_rules(vendored_copy: str) -> None:
    # Each copy has an owning interpreter of its own: a subinterpreter may own the copy while
    # the main interpreter owns the first module, and is then the only one that gets the copy.
    result = child("loading_copies_load_rules", vendored_copy)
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
    compiler = c_compiler()
    assert compiler is not None, "the extension itself needs a C compiler"
    program = tmp_path_factory.mktemp("embed") / "embed_runtimes"
    cflags, ldflags = embedding_flags()
    built = subprocess.run(
        [*compiler, "-o", str(program), str(SUPPORT / "embed_runtimes.c"), *cflags, *ldflags],
        capture_output=True,
        text=True,
    )
    assert built.returncode == 0, built.stderr
    return str(program)


def run_runtimes(
    program: str, rounds: int, child_program: str, dependencies: str, option: str | None = None
) -> subprocess.CompletedProcess[str]:
    """Runs tests/children/<child_program>.py in each of several runtimes, one after the other,
    of one process, with the dependencies named (loading_dependencies)."""
    env = dict(os.environ)
    # The embedded interpreter finds the standard library of this installation and, through
    # the paths handed to the program, the packages of the environment that runs the tests.
    env["PYTHONHOME"] = os.pathsep.join(dict.fromkeys([sys.base_prefix, sys.base_exec_prefix]))
    libdir = sysconfig.get_config_var("LIBDIR") or ""
    env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [libdir, env.get("LD_LIBRARY_PATH")]))
    env.pop("PYTHONPATH", None)
    options = [] if option is None else [option]
    environment = [json.dumps(sys.path), json.dumps(site.getsitepackages())]
    path = str(CHILDREN / f"{child_program}.py")
    return run_command([program, *options, str(rounds), path, *environment, dependencies], env=env)


# In 3.12.1 the interpreter's own `_datetime` and `_decimal` fail (a double free) when a later
# runtime imports them again. Where that happens, without this module, the rounds use the
# pure-Python datetime and a stand-in for pydantic (which imports both), so that what they test
# is the module's own state.
@pytest.fixture(scope="module")
def runtime_dependencies(embedding_program: str) -> str:
    """The dependencies of each round (loading_dependencies): the real ones where they re-initialise."""
    probe = run_runtimes(embedding_program, 2, "loading_runtimes_probe", "real")
    reached = [json.loads(line)["round"] for line in probe.stdout.splitlines()]
    assert reached[:1] == [1], probe.stdout + probe.stderr  # the first runtime has what it needs
    real = probe.returncode == 0 and reached == [1, 2]
    print("dependencies in each runtime:", "real" if real else "pure-Python datetime, stand-in pydantic")
    return "real" if real else "pure"


# What loading_runtimes.in_main reports when the main interpreter made its tree: the source and
# the names registered.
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


@pytest.mark.skipif(FREE_THREADED, reason=NO_SUBINTERPRETER_OWNER)
def test_each_runtime_of_an_embedding_program_loads_the_module_afresh(
    embedding_program: str, runtime_dependencies: str
) -> None:
    # Three runtimes one after the other in one process. In the second a subinterpreter imports
    # the module first and owns it; in the others the main interpreter does.
    proc = run_runtimes(embedding_program, 3, "loading_runtimes_fresh_load", runtime_dependencies)
    assert reports(proc) == [
        {"round": 1, "main": MADE, "sub": REFUSED_BY_MODULE},
        {"round": 2, "main": REFUSED_BY_MODULE, "sub": None},
        {"round": 3, "main": MADE, "sub": REFUSED_BY_MODULE},
    ]


def test_a_full_table_of_exit_functions_refuses_the_load(embedding_program: str, runtime_dependencies: str) -> None:
    # The state could not be forgotten at the end of such a runtime; the next runtime has room.
    proc = run_runtimes(embedding_program, 2, "loading_runtimes_exit_table", runtime_dependencies, "--fill-exit-table")
    refused = [
        "ImportError",
        "cannot load build_validator_node: the interpreter's table of exit functions (Py_AtExit) is full",
    ]
    assert reports(proc) == [{"round": 1, "main": [refused, refused]}, {"round": 2, "main": [MADE, MADE]}]


def test_an_embedders_own_single_phase_ast_is_not_made_again_and_its_classes_are_called(
    embedding_program: str, runtime_dependencies: str
) -> None:
    # Its initialisation runs Python code: the load must not run it a second time.
    proc = run_runtimes(embedding_program, 1, "loading_runtimes_own_ast", runtime_dependencies, "--own-ast")
    [report] = reports(proc)
    assert report == {"round": 1, "inits": [1, 1], "main": MADE, "called": report["called"]}
    assert report["called"] == sorted(NODE_CLASS_NAMES)


def test_the_load_raises_the_audit_events_of_a_plain_extension_alone() -> None:
    # A sandbox's hook refusing `code.__new__` must not fail the import: the callable's code
    # description is made without `code.replace`.
    result = child("loading_audit_events")
    outcome, events = result["plain"]
    assert outcome == "loaded" and events and set(events) == {"import"}, result
    assert result["module"] == result["plain"]
    assert result["varnames"][:5] == ["prop_name", "validator_name", "ast_dependency_generator", "validator", "options"]
