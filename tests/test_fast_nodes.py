"""Nodes made without calling their classes cannot be told from called ones, and any change to a
class, its bases or where `ast` comes from sends the module back to calling it."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path
from typing import Any

import pytest
from fast_nodes_trees import called_tree, describe, finish

from conftest import CHILDREN, MODULE_NAME, RecordingCollector, run_python, sample_validator

SUPPORT = Path(__file__).parent / "support"

# Until each program below has a file of its own, its text starts by importing the shared ones.
HELPERS = f"""
import ast, gc, sys
sys.path.insert(0, {str(CHILDREN)!r})
from fast_nodes_trees import Collector, attempt, called_tree, check, describe, finish
"""

ALL_KINDS = {"FunctionDef", "arguments", "arg", "Name", "Load", "Return", "Call", "Constant", "keyword", "List"}


def leaves_by_identity(made: Any, called: Any) -> None:
    """The non-node values of the two trees are the very same objects where the caller gave them."""
    import ast

    if isinstance(made, ast.AST):
        assert list(vars(made)) == list(vars(called))
        for key in vars(made):
            leaves_by_identity(getattr(made, key), getattr(called, key))
    elif isinstance(made, list):
        for a, b in zip(made, called, strict=True):
            leaves_by_identity(a, b)
    else:
        assert made is called or made == called


@pytest.mark.parametrize(
    "options", [None, [1, "x", None], list(range(10)), (1.5,)], ids=["none", "three", "ten", "tuple"]
)
def test_the_tree_equals_the_called_one(bvn: Any, options: Any) -> None:
    # The size of an instance dict depends on what the class's shared keys went through before,
    # made or called; a first pair of each brings them to the same state.
    for _ in range(2):
        made = bvn.build_validator_node(
            "created_at", "validate_created_at", RecordingCollector(), sample_validator, options
        )
        called = called_tree("created_at", "validate_created_at", sample_validator, options)
    kinds: set[str] = set()
    assert describe(made, kinds) == describe(called)
    leaves_by_identity(made, called)
    made_description, called_description = finish(["tree", made], ["tree", called])
    assert made_description == called_description
    assert made.body[0].value.keywords is not called.body[0].value.keywords
    if options:
        assert kinds == ALL_KINDS
    import ast

    compile(ast.fix_missing_locations(ast.Module(body=[made], type_ignores=[])), "<made>", "exec")
    # The same build in a fresh interpreter, where the stand-in call slot shows that no class
    # was called: the tree compared above was made directly.
    child = run_python(DIRECT_BUILD_SCRIPT, MODULE_NAME, repr(options))
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {"same": True, "called_classes": []}


CALL_STAND_IN = f"""
import ctypes, sys
sys.path.insert(0, {str(CHILDREN)!r})
import fast_nodes_calls
from fast_nodes_calls import calls_of
"""

DIRECT_BUILD_SCRIPT = (
    HELPERS
    + CALL_STAND_IN
    + r"""
import importlib, json
module = importlib.import_module(sys.argv[1])
options = eval(sys.argv[2])
def build():
    return module.build_validator_node("created_at", "validate_created_at", Collector(), check, options)
build()
made, called_classes, _ = calls_of(build)
called = called_tree("created_at", "validate_created_at", check, options)
print(json.dumps({"same": describe(made) == describe(called), "called_classes": called_classes}))
"""
)

# Each case runs in a fresh interpreter: a class once changed stays on the called path for the
# rest of the process, which would hide the short cut from every later test.
SCRIPT = (
    HELPERS
    + CALL_STAND_IN
    + r"""
import importlib, json, types
module = importlib.import_module(sys.argv[1])
build = module.build_validator_node


records = []
def by_module():
    return attempt(lambda: build("created_at", "validate_created_at", Collector(), check, [1, "x"]))
def by_calls():
    return attempt(lambda: called_tree("created_at", "validate_created_at", check, [1, "x"]))

warm = finish(by_module(), by_calls())
assert warm[0] == warm[1]
warm_classes = calls_of(by_module)[1]  # the classes called before anything changes
"""
)

REPORT = r"""
records.clear()
made = by_module()
made_records = list(records)
records.clear()
called = by_calls()
called_records = list(records)
made, called = finish(made, called)
records.clear()
called_classes = calls_of(by_module)[1]
print(json.dumps({"made": made, "called": called, "made_records": made_records, "called_records": called_records,
                  "warm_classes": warm_classes, "called_classes": called_classes}))
"""

# The classes that each change sends to their calls. A change that leaves a class fit (more
# fields that the constructor leaves alone, a change to a base's own `_fields`, a patch undone)
# sends none: each class is verified again and made directly again.
CALLED_AFTER_CHANGE = {
    "init-on-AST": sorted(ALL_KINDS),
    "init-on-the-class": ["Name"],
    "new-on-AST": sorted(ALL_KINDS),
    "setattr": ["Call"],
    "property-named-like-a-field": ["Constant"],
    "changed-fields": [],
    "changed-fields-on-a-base": [],
    "patched-after-a-fast-call-then-restored": [],
    "bases-with-an-init": ["Name"],
    "field-types-changed-in-place": ["FunctionDef"] if sys.version_info >= (3, 13) else [],
}

RECORDING_INIT = """
original_init = {owner}.__init__
def recording_init(self, *args, **kwargs):
    records.append([type(self).__name__, list(kwargs), len(args)])
    original_init(self, *args, **kwargs)
{owner}.__init__ = recording_init
"""

CHANGES = {
    "init-on-AST": RECORDING_INIT.format(owner="ast.AST"),
    "init-on-the-class": RECORDING_INIT.format(owner="ast.Name"),
    "new-on-AST": """
def recording_new(cls, *args, **kwargs):
    records.append([cls.__name__, list(kwargs), len(args)])
    return object.__new__(cls)
ast.AST.__new__ = recording_new
""",
    "setattr": """
def recording_setattr(self, name, value):
    records.append([type(self).__name__, name])
    object.__setattr__(self, name, value)
ast.Call.__setattr__ = recording_setattr
""",
    "property-named-like-a-field": """
def get_value(self):
    return self.__dict__["value"]
def set_value(self, value):
    records.append(["Constant.value", repr(value)])
    self.__dict__["value"] = value
ast.Constant.value = property(get_value, set_value)
""",
    "changed-fields": """
ast.Constant._fields = ("value", "kind", "extra")
if hasattr(ast.Constant, "_field_types"):
    # From 3.15 on the constructor refuses a field that is not declared there.
    ast.Constant._field_types = {**ast.Constant._field_types, "extra": int | None}
""",
    "changed-fields-on-a-base": """
ast.expr._fields = ("nothing",)
records.append(["base", list(ast.Name._fields)])
""",
    "stand-in-ast-with-a-subclass": RECORDING_INIT.format(owner="ast.Name")
    .replace(
        "ast.Name.__init__ = recording_init",
        "class Name(ast.Name):\n    __init__ = recording_init\n"
        "module.ast = types.SimpleNamespace(**{n: getattr(ast, n) for n in dir(ast)})\n"
        "module.ast.Name = Name\n"
        "called_ast = module.ast",
    )
    .replace("original_init = ast.Name.__init__", "original_init = ast.AST.__init__"),
    "patched-after-a-fast-call-then-restored": RECORDING_INIT.format(owner="ast.Name")
    + """
patched = finish(by_module())
assert records and all(name == "Name" and keywords == ["id", "ctx"] for name, keywords, _ in records), records
records.clear()
del ast.Name.__init__
assert "__init__" not in vars(ast.Name)
""",
    "bases-with-an-init": """
class Recording(ast.expr):
    __slots__ = ()
    def __init__(self, *args, **kwargs):
        records.append([type(self).__name__, list(kwargs), len(args)])
        ast.AST.__init__(self, *args, **kwargs)
ast.Name.__bases__ = (Recording,)
""",
    "field-types-changed-in-place": """
if hasattr(ast.FunctionDef, "_field_types"):
    ast.FunctionDef._field_types["type_comment"] = list[str]
""",
}


@pytest.mark.parametrize("change", CHANGES)
def test_a_changed_class_is_called(change: str) -> None:
    script = SCRIPT + textwrap.dedent(CHANGES[change])
    if change == "stand-in-ast-with-a-subclass":
        # The Python side calls the same stand-in's classes.
        script += "\nimport fast_nodes_trees\nfast_nodes_trees.ast = called_ast\n"
    child = run_python(script + REPORT, MODULE_NAME)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["made"] == report["called"]
    assert report["made"][0] == "tree", report["made"]
    assert report["made_records"] == report["called_records"]
    if change in ("init-on-AST", "new-on-AST"):
        # Every node class was called, with the documented keywords in their order.
        assert len(report["made_records"]) == 27
        assert ["FunctionDef", ["name", "args", "body", "decorator_list", "returns"], 0] in report["made_records"]
        assert ["Load", [], 0] in report["made_records"]
    elif change in ("init-on-the-class", "stand-in-ast-with-a-subclass", "bases-with-an-init"):
        assert report["made_records"] == [["Name", ["id", "ctx"], 0]] * 7
    elif change == "setattr":
        assert report["made_records"] == [["Call", "func"], ["Call", "args"], ["Call", "keywords"]] * 2
    elif change == "property-named-like-a-field":
        assert report["made_records"] == [["Constant.value", text] for text in ("1", "'x'", "'created_at'")]
    elif change == "patched-after-a-fast-call-then-restored":
        assert report["made_records"] == []
    if change == "field-types-changed-in-place" and sys.version_info >= (3, 13):
        made = report["made"]
        assert made[0] == "tree" and "type_comment" in json.dumps(made[1]), made
    if change == "stand-in-ast-with-a-subclass":
        # Its classes are not the interpreter's, which the stand-in call slot counts.
        assert "__main__.Name" in json.dumps(report["made"])
    else:
        assert report["warm_classes"] == [] and report["called_classes"] == CALLED_AFTER_CHANGE[change]


def test_a_class_swapped_in_for_a_node_class_after_the_load_is_called() -> None:
    """A class that is not the interpreter's own is called even when it is an exact copy."""
    child = run_python(
        SCRIPT
        + textwrap.dedent("""
        class Constant(ast.Constant):
            pass
        ast.Constant = Constant
        """)
        + REPORT,
        MODULE_NAME,
    )
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["made"] == report["called"]
    assert "__main__.Constant" in json.dumps(report["made"])


# A node made directly fails at the recursion limit exactly where calling its class fails: the
# call counts one level, and the constructor's comparison of a keyword with the field names
# before it one more. The scan steps down one level of the counter at a time, through repr of
# nested lists, to the depth where the build itself is refused; then a store into `ast.AST`
# sends every node back to its class and the same scan runs again.
COUNTED_RECURSION_SCRIPT = r"""
import ast, importlib, json, sys, types
module = importlib.import_module(sys.argv[1])
build = module.build_validator_node
if sys.version_info >= (3, 12):
    sys.setrecursionlimit(100_000)  # only the counter of C levels is left to reach

def check(value, options=None):
    return value

collector = types.SimpleNamespace(add_python_type_dependency=[].append)
REFUSED = "refused before the build"

class Trigger:
    def __init__(self, outcome):
        self.outcome = outcome
    def __repr__(self):
        try:
            build("p", "v", collector, check, [1])
            self.outcome.append("built")
        except RecursionError as error:
            self.outcome.append(error.args[0])
        return ""

def descend(levels, nesting, outcome):
    if levels:
        for _ in map(lambda _: descend(levels - 1, nesting, outcome), [None]):
            pass
        return
    target = Trigger(outcome)
    for _ in range(nesting):
        target = [target]
    repr(target)

def row_at(levels):
    row = []
    for nesting in range(4):
        outcome = []
        try:
            descend(levels, nesting, outcome)
        except RecursionError:
            outcome.append(REFUSED)
        row.append(outcome[0])
    return row

def outcomes():
    low, high = 0, 1
    while row_at(high)[0] != REFUSED:
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if row_at(middle)[0] == REFUSED:
            high = middle
        else:
            low = middle
    return [row_at(levels) for levels in range(max(high - 4, 0), high + 1)]

direct_calls = calls_of(lambda: build("p", "v", collector, check, [1]))[1:]
direct = outcomes()
every_class_called()
called_calls = calls_of(lambda: build("p", "v", collector, check, [1]))[1:]
called = outcomes()
print(json.dumps({"direct": direct, "called": called, "direct_calls": direct_calls, "called_calls": called_calls}))
"""

# From 3.14 on the limit is a depth of the C stack, and the error names the stack used. The scan
# runs the build on a thread of its own with more and more of the stack taken, in steps of its
# alignment, from where the build still succeeds to where the call that starts it is refused.
STACK_RECURSION_SCRIPT = r"""
import ast, ctypes, importlib, json, sys, threading, types
module = importlib.import_module(sys.argv[1])
build = module.build_validator_node
stack_user = ctypes.PyDLL(sys.argv[2])
CALLBACK = ctypes.CFUNCTYPE(None)
stack_user.call_with_stack_used.argtypes = [ctypes.c_size_t, CALLBACK]
stack_user.call_with_stack_used.restype = None
# A callback refused at the limit is reported as unraisable; the missing outcome says it.
sys.unraisablehook = lambda unraisable: None

def check(value, options=None):
    return value

collector = types.SimpleNamespace(add_python_type_dependency=[].append)
REFUSED = "refused before the build"

def outcome_at(used):
    outcome = []
    def trigger():
        try:
            build("p", "v", collector, check, [1])
            outcome.append("built")
        except RecursionError as error:
            outcome.append(error.args[0])
    stack_user.call_with_stack_used(used, CALLBACK(trigger))
    return outcome[0] if outcome else REFUSED

def first_where(used, step, found):
    while not found(outcome_at(used)):
        used += step
    return used

def outcomes():
    failing = first_where(0, 1024, lambda outcome: outcome != "built")
    refused = first_where(failing, 256, lambda outcome: outcome == REFUSED)
    return [[used, outcome_at(used)] for used in range(max(failing - 2048, 0), refused + 256, 16)]

def both_scans():
    direct_calls = calls_of(lambda: build("p", "v", collector, check, [1]))[1:]
    direct = outcomes()
    every_class_called()
    called_calls = calls_of(lambda: build("p", "v", collector, check, [1]))[1:]
    return {"direct": direct, "called": outcomes(), "direct_calls": direct_calls, "called_calls": called_calls}

# Both on one thread, so that they measure from the same start of the stack.
result = []
threading.stack_size(1 << 20)
thread = threading.Thread(target=lambda: result.append(both_scans()))
thread.start()
thread.join()
print(json.dumps(result[0]))
"""


@pytest.fixture(scope="module")
def stack_user(tmp_path_factory: pytest.TempPathFactory) -> str:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the stack user")
    library = tmp_path_factory.mktemp("stack") / "libstackuser.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O0", "-o", str(library), str(SUPPORT / "stack_user.c")],
        check=True,
        capture_output=True,
    )
    return str(library)


EVERY_CLASS_CALLED = "from fast_nodes_calls import every_class_called\n"


def test_the_recursion_limit_is_met_where_calling_the_classes_meets_it(request: pytest.FixtureRequest) -> None:
    if sys.version_info >= (3, 14):
        script, args = STACK_RECURSION_SCRIPT, [request.getfixturevalue("stack_user")]
    else:
        script, args = COUNTED_RECURSION_SCRIPT, []
    # The scans start after the helpers, where `build` and the rest are defined.
    head, _, scans = script.partition("REFUSED = ")
    child = run_python(head + CALL_STAND_IN + EVERY_CLASS_CALLED + "REFUSED = " + scans, MODULE_NAME, *args)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    # Each scan took the path it claims: no class called before the change, every one after.
    assert report["direct_calls"] == [[], 0]
    assert report["called_calls"] == [sorted(ALL_KINDS), 26]
    assert report["direct"] == report["called"]
    seen = {outcome for row in report["called"] for outcome in row if isinstance(outcome, str)}
    # The scan crossed both limits, the call's and the comparison's.
    assert "built" in seen
    for where in (" while calling a Python object", " in comparison"):
        assert any(outcome.endswith(where) for outcome in seen), (where, seen)


# Python code that runs while one node is being made. Up to 3.11 the cyclic collector runs
# inside allocations; a gc callback makes one change to a class at the first collection after a
# stand-in for `Any` arms it, on its second `__name__` read, right before the last `ast.Load`,
# `ast.Name` and `ast.FunctionDef` of the tree are made. Each trial runs in a child forked from
# a warm interpreter (so the short cut is on), with the collection set to come at each of the
# next allocations in turn. What the call does from that moment is told by what the callback
# saw then: a node that was not yet allocated gets the class's new `__init__`, and a
# `FunctionDef` whose last field was not yet stored goes through its new `__setattr__`. The same
# trials run the classes' own calls, which must satisfy the same rule.
MID_NODE_SCRIPT = (
    HELPERS
    + r"""
import importlib, json, os
module = importlib.import_module(sys.argv[1])
change = sys.argv[2]
build = module.build_validator_node


class Spacer:
    pass

seen = {}

class ArmingAny:
    def __init__(self, spacers, threshold):
        self.spacers, self.threshold, self.reads = spacers, threshold, 0
    @property
    def __name__(self):
        self.reads += 1
        if self.reads == 2:
            gc.collect()
            seen["spacers"] = [Spacer() for _ in range(self.spacers)]
            gc.callbacks.append(on_collection)
            gc.set_threshold(self.threshold)
        return "Any"

def refusing_setattr(self, name, value):
    raise AttributeError("refused " + name)

def recording_init(self, *args, **kwargs):
    seen["initialised"].append(self)
    ast.AST.__init__(self, *args, **kwargs)

def instance_dict(node):
    return next((item for item in gc.get_referents(node) if type(item) is dict), {})

def on_collection(phase, info):
    if phase != "start" or "census" in seen:
        return
    seen["census"] = [o for o in gc.get_objects() if type(o) is ast.Load]
    seen["function_def_done"] = any(
        type(o) is ast.FunctionDef and "returns" in instance_dict(o) for o in gc.get_objects())
    seen["initialised"] = []
    if change == "init":
        ast.Load.__init__ = recording_init
    else:
        ast.FunctionDef.__setattr__ = refusing_setattr

def by_calls(validator_name, any_object):
    return called_tree("p", validator_name, check, any_name=lambda: any_object.__name__)

def trial(by, spacers, threshold):
    any_object = ArmingAny(spacers, threshold)
    try:
        if by == "module":
            module.Any = any_object
            tree = build("p", "v", Collector(), check)
        else:
            tree = by_calls("v", any_object)
        outcome = "tree"
    except AttributeError as error:
        tree, outcome = None, str(error)
    gc.set_threshold(1_000_000)
    if "census" not in seen:
        return {"outcome": outcome, "changed": False}
    census = {id(o) for o in seen["census"]}
    initialised = {id(o) for o in seen["initialised"]}
    loads = [node for node in ast.walk(tree) if type(node) is ast.Load] if tree is not None else []
    return {"outcome": outcome, "changed": True, "function_def_done": seen["function_def_done"],
            "loads": [[id(node) in census, id(node) in initialised] for node in loads]}

for _ in range(3):
    build("p", "v", Collector(), check)
gc.set_threshold(1_000_000)
trials = []
for by in ("module", "called"):
    for spacers in (0, 1):
        for threshold in range(1, 7):
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read)
                os.write(write, json.dumps(trial(by, spacers, threshold)).encode())
                os._exit(0)
            os.close(write)
            with os.fdopen(read) as pipe:
                trials.append([by, json.loads(pipe.read())])
            os.waitpid(pid, 0)
print(json.dumps(trials))
"""
)


@pytest.mark.parametrize("change", ["init", "setattr"])
def test_a_class_changed_by_the_collector_inside_a_node(change: str) -> None:
    child = run_python(MID_NODE_SCRIPT, MODULE_NAME, change)
    assert child.returncode == 0, child.stderr
    trials = json.loads(child.stdout)
    changed_mid_tree = set()
    for by, result in trials:
        if not result["changed"]:
            assert result["outcome"] == "tree", (by, result)
        elif change == "init":
            # Made before the change (seen by the callback) or initialised by the new __init__.
            assert all(made_before != initialised for made_before, initialised in result["loads"]), (by, result)
            if not all(made_before for made_before, _ in result["loads"]):
                changed_mid_tree.add(by)
        else:
            expected = "tree" if result["function_def_done"] else "refused"
            assert result["outcome"].startswith(expected), (by, result)
            if expected == "refused":
                changed_mid_tree.add(by)
    # The trials did change the class while the calls were making the last nodes. Before 3.12
    # that can happen inside the allocation of the last `ast.Load`; from 3.12 on only between
    # bytecodes, after that call.
    if change == "setattr" or sys.version_info < (3, 12):
        assert "called" in changed_mid_tree


# A class attribute named like a field that is a plain object when the module loads, and whose
# own class gains `__set__` later: the store runs Python code in the middle of the node. Set
# before the module loads and verifies the classes.
DESCRIPTOR_LATER = {
    "refusing-later-stores": (
        """
class Plain:
    pass
ast.Call.func = Plain()
""",
        """
def set_func(self, node, value):
    node.__dict__["func"] = value
    ast.Call.__setattr__ = refusing_setattr
def refusing_setattr(self, name, value):
    raise AttributeError("refused " + name)
Plain.__set__ = set_func
def reset():
    vars(ast.Call).get("__setattr__") and delattr(ast.Call, "__setattr__")
""",
    ),
    "field-types-changed": (
        """
import warnings
warnings.simplefilter("error", DeprecationWarning)
class Plain:
    pass
ast.FunctionDef.name = Plain()
""",
        """
declared = ast.FunctionDef._field_types["type_params"]
def set_name(self, node, value):
    node.__dict__["name"] = value
    ast.FunctionDef._field_types["type_params"] = int
Plain.__set__ = set_name
def reset():
    ast.FunctionDef._field_types["type_params"] = declared
""",
    ),
}

DESCRIPTOR_REPORT = r"""
reset()
made = by_module()
reset()
called = by_calls()
made, called = finish(made, called)
print(json.dumps({"made": made, "called": called, "warm_classes": warm_classes}))
"""


@pytest.mark.parametrize("case", DESCRIPTOR_LATER)
def test_a_class_attribute_that_becomes_a_descriptor(case: str) -> None:
    if case == "field-types-changed" and sys.version_info < (3, 13):
        pytest.skip("the constructor reads _field_types from 3.13 on")
    before_load, later = DESCRIPTOR_LATER[case]
    body = SCRIPT[len(HELPERS) :]
    script = HELPERS + textwrap.dedent(before_load) + body + textwrap.dedent(later) + DESCRIPTOR_REPORT
    child = run_python(script, MODULE_NAME)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["made"] == report["called"]
    assert report["made"][0] == "raised", report["made"]
    # The class with the attribute was never made directly, the others were.
    assert report["warm_classes"] == ["Call" if case == "refusing-later-stores" else "FunctionDef"]


# A key of `_field_types` that is not a str but hashes like a field: the lookup of that field
# runs its `__eq__`, which here makes `ast.FunctionDef` refuse every later node. The constructor
# looks the omitted field up for each node; so must the module, which then calls the class.
FIELD_TYPES_KEY_SCRIPT = (
    HELPERS
    + r"""
import importlib, json
module = importlib.import_module(sys.argv[1])

def build():
    if sys.argv[2] == "module":
        return module.build_validator_node("p", "v", Collector(), check)
    return called_tree("p", "v", check)

def refusing_init(self, *args, **kwargs):
    raise TypeError("refused")

eq_calls, armed = 0, False

class SameHash:
    def __hash__(self):
        return hash("type_params")
    def __eq__(self, other):
        global eq_calls
        if armed:
            eq_calls += 1
            if eq_calls == 1:
                ast.FunctionDef.__init__ = refusing_init
        return False

build()
field_types = ast.FunctionDef._field_types
declared = field_types.pop("type_params")
field_types[SameHash()] = int  # first in the probe sequence of "type_params"
field_types["type_params"] = declared
armed = True
outcomes = []
for _ in range(3):
    before = eq_calls
    try:
        build()
        outcome = "tree"
    except TypeError as error:
        outcome = str(error)
    outcomes.append([outcome, eq_calls - before])
print(json.dumps(outcomes))
"""
)


def test_a_field_types_key_that_runs_code_is_met_as_the_call_meets_it() -> None:
    if sys.version_info < (3, 13):
        pytest.skip("the constructor reads _field_types from 3.13 on")
    reports = {}
    for by in ("module", "called"):
        child = run_python(FIELD_TYPES_KEY_SCRIPT, MODULE_NAME, by)
        assert child.returncode == 0, child.stderr
        reports[by] = json.loads(child.stdout)
    # Both children have one hash seed, so their dicts probe alike; how often a probe meets the
    # key is the dict's business (twice under some seeds), only that it does so in the first
    # build is the constructor's.
    assert reports["module"] == reports["called"]
    (first, first_comparisons), *later = reports["called"]
    assert first == "tree" and first_comparisons >= 1
    assert later == [["refused", 0], ["refused", 0]]


SHORT_CUT_BACK_REPORT = r"""
def stage():
    made, names, count = calls_of(by_module)
    called = by_calls()
    made, called = finish(made, called)
    return {"same": made == called, "made": made[0], "called_classes": names, "calls": count}

report = {"fresh": stage()}
import typing
ast.AST.__annotations__
typing.get_type_hints(ast.Name)
report["after the annotations read"] = stage()
original_init = ast.Name.__init__
def recording_init(self, *args, **kwargs):
    records.append(sorted(kwargs))
    original_init(self, *args, **kwargs)
ast.Name.__init__ = recording_init
report["Name.__init__ patched"] = stage()
del ast.Name.__init__
report["patch undone"] = stage()
print(json.dumps(report))
"""


def test_a_changed_class_gets_its_short_cut_back() -> None:
    """Any change sends a class back to being called; once it is fit again, its nodes are made
    directly again, which the stand-in call slot shows."""
    child = run_python(SCRIPT + CALL_STAND_IN + SHORT_CUT_BACK_REPORT, MODULE_NAME)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    for stage, seen in report.items():
        assert seen["same"] and seen["made"] == "tree", stage
    calls = {stage: (seen["called_classes"], seen["calls"]) for stage, seen in report.items()}
    assert calls == {
        "fresh": ([], 0),
        "after the annotations read": ([], 0),
        "Name.__init__ patched": (["Name"], 7),
        "patch undone": ([], 0),
    }


# The load makes one node of each class both ways and compares them. Here the stand-in call
# slot makes the interpreter's `ast.Name` constructor differ from what the module knows, as a
# later micro release could, while the module loads: its called node gains an attribute, or
# holds an equal copy of a value instead of the value itself. The module must then call
# `ast.Name`, and only it, from then on. (A stand-in cannot make the call warn: a Python
# callback in the slot cannot pass the exception of a warning raised as an error on.)
LOAD_CHECK_SCRIPT = (
    HELPERS
    + CALL_STAND_IN
    + r"""
import collections.abc, datetime, importlib.util, json, sys, typing
from pydantic import field_validator  # noqa: F401 (its lazy import runs zero-argument super() calls)
importlib.import_module("quorin_models.classes.builder.ast_generator.dependency_generator")
case, collection_due = sys.argv[2], sys.argv[3] == "collection-due"

def adjust(name, node):
    if name != "Name":
        return
    if case == "gains-an-attribute":
        node.__dict__["extra"] = None
    else:
        node.__dict__["id"] = "".join(node.__dict__["id"])
fast_nodes_calls.set_adjust(adjust)

# Found first: the stand-in must see no class call that raises, and the finders make some.
spec = importlib.util.find_spec(sys.argv[1])

def load():
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

# With a collection due at every allocation, up to 3.11 no node could be made directly unless
# the load holds the collector off: its comparison must still make one of each class.
thresholds = gc.get_threshold()
if collection_due:
    gc.set_threshold(1)
module, _, _ = calls_of(load)
gc.set_threshold(*thresholds)


made, called_classes, calls = calls_of(
    lambda: module.build_validator_node("created_at", "validate_created_at", Collector(), check, [1]))
called, _, _ = calls_of(lambda: called_tree("created_at", "validate_created_at", check, [1]))
made, called = finish(["tree", made], ["tree", called])
print(json.dumps({"same": made == called, "called_classes": called_classes, "calls": calls}))
"""
)


@pytest.mark.parametrize(
    ("case", "collection"),
    [("gains-an-attribute", "none-due"), ("stores-a-copy", "none-due"), ("gains-an-attribute", "collection-due")],
)
def test_a_class_whose_call_differs_at_load_is_always_called(case: str, collection: str) -> None:
    child = run_python(LOAD_CHECK_SCRIPT, MODULE_NAME, case, collection)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report == {"same": True, "called_classes": ["Name"], "calls": 7}


# States of the warnings machinery and of the node classes that the fast path's preparation at
# load meets before it can compare a class with its call. None may fail the import or run the
# caller's code there: the classes concerned are left to their calls. Each is set up after the
# dependencies are imported (pydantic itself needs `warnings`).
ODD_LOAD_STATES = {
    "warnings-filters-a-tuple": "import warnings\nwarnings.filters = ()\n",
    "warnings-filters-deleted": "import warnings\ndel warnings.filters\n",
    "warnings-module-none": "sys.modules['warnings'] = None\n",
    "warnings-filters-read-runs-code": """
import types, warnings
class RecordingModule(types.ModuleType):
    @property
    def filters(self):
        caller_code.append("filters read")
        return warnings.filters
stand_in = RecordingModule("warnings")
stand_in.__dict__.update({k: v for k, v in vars(warnings).items() if k != "filters"})
sys.modules["warnings"] = stand_in
""",
    "keyword-setattr-records": """
def recording_setattr(self, name, value):
    caller_code.append(name)
    object.__setattr__(self, name, value)
ast.keyword.__setattr__ = recording_setattr
""",
    "keyword-setattr-raises": """
def refusing_setattr(self, name, value):
    caller_code.append(name)
    raise AttributeError("refused " + name)
ast.keyword.__setattr__ = refusing_setattr
""",
}

ODD_LOAD_SCRIPT = (
    HELPERS
    + CALL_STAND_IN
    + r"""
import collections.abc, datetime, importlib, json, typing
from pydantic import field_validator  # noqa: F401
importlib.import_module("quorin_models.classes.builder.ast_generator.dependency_generator")
caller_code = []
exec(sys.argv[2])
try:
    module = importlib.import_module(sys.argv[1])
    loaded = True
except Exception as error:
    loaded = repr(error)
at_load, caller_code[:] = list(caller_code), []
def build():
    return module.build_validator_node("p", "v", Collector(), check, [1])
made = attempt(build)
made_code, caller_code[:] = list(caller_code), []
called = attempt(lambda: called_tree("p", "v", check, [1]))
same_code = made_code == caller_code
# The stand-in call slot cannot pass on an exception from a call, so it looks only at a build
# that succeeds.
called_classes = calls_of(build)[1] if made[0] == "tree" else None
made, called = finish(made, called)
print(json.dumps({"loaded": loaded, "caller_code_at_load": at_load, "same": made == called,
                  "same_code": same_code, "called_classes": called_classes}))
"""
)


@pytest.mark.parametrize("state", ODD_LOAD_STATES)
def test_the_load_meets_odd_states_without_failing_or_running_caller_code(state: str) -> None:
    child = run_python(ODD_LOAD_SCRIPT, MODULE_NAME, textwrap.dedent(ODD_LOAD_STATES[state]))
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["loaded"] is True and report["caller_code_at_load"] == []
    assert report["same"] and report["same_code"]
    # The classes that the load could not compare with their calls are called from then on.
    if state == "keyword-setattr-raises":
        assert report["called_classes"] is None
    else:
        expected = ["keyword"] if state.startswith("keyword") else sorted(ALL_KINDS)
        assert report["called_classes"] == expected


@pytest.fixture(scope="module")
def thread_state_access(tmp_path_factory: pytest.TempPathFactory) -> str:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the thread state access")
    library = tmp_path_factory.mktemp("tstate") / "libthreadstate.so"
    include = sysconfig.get_paths()["include"]
    subprocess.run(
        [compiler, "-shared", "-fPIC", f"-I{include}", "-o", str(library), str(SUPPORT / "thread_state.c")],
        check=True,
        capture_output=True,
    )
    return str(library)


# The soft stack limit that the module reads at an offset of its build's headers, made
# implausible while the module loads, as another micro release's layout could make it: it
# lies below the hard limit. The load then leaves every class to its call, and nothing else
# changes. (The interpreter's own checks go on: with the limit that low, none fails.)
IMPLAUSIBLE_STACK_LIMIT_SCRIPT = (
    HELPERS
    + CALL_STAND_IN
    + r"""
import collections.abc, datetime, importlib, json, typing
from pydantic import field_validator  # noqa: F401
importlib.import_module("quorin_models.classes.builder.ast_generator.dependency_generator")
access = ctypes.PyDLL(sys.argv[2])
access.soft_stack_limit.restype = ctypes.c_size_t
access.set_soft_stack_limit.argtypes = [ctypes.c_size_t]
limit = access.soft_stack_limit()
if sys.argv[3] == "implausible":
    access.set_soft_stack_limit(1)
module = importlib.import_module(sys.argv[1])
access.set_soft_stack_limit(limit)
made, called_classes, calls = calls_of(lambda: module.build_validator_node("p", "v", Collector(), check, [1]))
made, called = finish(["tree", made], ["tree", called_tree("p", "v", check, [1])])
print(json.dumps({"same": made == called, "called_classes": called_classes, "calls": calls}))
"""
)


@pytest.mark.parametrize("limit", ["as-read", "implausible"])
def test_an_implausible_stack_limit_at_load_leaves_every_class_to_its_call(
    request: pytest.FixtureRequest, limit: str
) -> None:
    if sys.version_info < (3, 14):
        pytest.skip("the soft stack limit is read from 3.14 on")
    library = request.getfixturevalue("thread_state_access")
    child = run_python(IMPLAUSIBLE_STACK_LIMIT_SCRIPT, MODULE_NAME, library, limit)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    if limit == "implausible":
        assert report == {"same": True, "called_classes": sorted(ALL_KINDS), "calls": 26}
    else:
        assert report == {"same": True, "called_classes": [], "calls": 0}


# From 3.14 on a node is made directly only with room on the stack for every check of the call;
# nearer the soft limit its class is called. The load's comparison must then not compare two
# calls: a class whose sample could not be made directly is left to its call. Each load runs in
# a child of its own on a thread with part of its stack taken; afterwards, at a depth where
# nodes are made directly, the stand-in call slot shows whether the classes were left to their
# calls.
DEEP_LOAD_SCRIPT = (
    HELPERS
    + CALL_STAND_IN
    + r"""
import collections.abc, datetime, importlib, json, threading, typing
from pydantic import field_validator  # noqa: F401
importlib.import_module("quorin_models.classes.builder.ast_generator.dependency_generator")
stack_user = ctypes.PyDLL(sys.argv[2])
CALLBACK = ctypes.CFUNCTYPE(None)
stack_user.call_with_stack_used.argtypes = [ctypes.c_size_t, CALLBACK]
stack_user.call_with_stack_used.restype = None
sys.unraisablehook = lambda unraisable: None
report = {"loaded": False}

def load():
    try:
        report["module"] = importlib.import_module(sys.argv[1])
        report["loaded"] = True
    except RecursionError:
        pass

def on_thread():
    stack_user.call_with_stack_used(int(sys.argv[3]), CALLBACK(load))
    if report["loaded"]:
        build = report.pop("module").build_validator_node
        report["calls"] = calls_of(lambda: build("p", "v", Collector(), check, [1]))[2]

threading.stack_size(1 << 20)
thread = threading.Thread(target=on_thread)
thread.start()
thread.join()
print(json.dumps(report))
"""
)


def test_a_load_near_the_stack_limit_leaves_the_classes_it_cannot_compare_to_their_calls(
    stack_user: str,
) -> None:
    if sys.version_info < (3, 14):
        pytest.skip("the room for a direct node is a depth of the C stack from 3.14 on")

    def load_with(used: int) -> Any:
        child = run_python(DEEP_LOAD_SCRIPT, MODULE_NAME, stack_user, str(used))
        assert child.returncode == 0, child.stderr
        return json.loads(child.stdout)

    # The deepest load that succeeds, to a quarter of a kilobyte.
    loads, refused = 0, 1 << 20
    assert load_with(loads) == {"loaded": True, "calls": 0}
    while refused - loads > 256:
        middle = (loads + refused) // 2
        if load_with(middle)["loaded"]:
            loads = middle
        else:
            refused = middle
    # Within the last kilobytes above the limit, the room for a direct sample is gone.
    for used in (loads, loads - 4096):
        assert load_with(used) == {"loaded": True, "calls": 26}, used


@pytest.fixture(scope="module")
def failing_call(tmp_path_factory: pytest.TempPathFactory) -> str:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the failing call")
    library = tmp_path_factory.mktemp("call") / "libfailingcall.so"
    paths = sysconfig.get_paths()
    subprocess.run(
        [compiler, "-shared", "-fPIC", f"-I{paths['include']}", f"-I{paths['platinclude']}"]
        + ["-o", str(library), str(SUPPORT / "failing_call.c")],
        check=True,
        capture_output=True,
    )
    return str(library)


# While the module loads, the call of `ast.Name` fails, as that of a constructor that checks its
# values (the samples are the field names) or warns (a warning raised as an error) would. The
# load leaves `ast.Name` to its call and succeeds; only for want of memory does it fail, as the
# contract's own load could, and the next import loads afresh.
FAILING_SAMPLE_SCRIPT = (
    HELPERS
    + CALL_STAND_IN
    + r"""
import builtins, collections.abc, datetime, importlib, json, typing
from pydantic import field_validator  # noqa: F401
importlib.import_module("quorin_models.classes.builder.ast_generator.dependency_generator")
stand_in = ctypes.PyDLL(sys.argv[2])
stand_in.fail_calls_of.argtypes = [ctypes.py_object, ctypes.py_object]
stand_in.fail_calls_of.restype = None
stand_in.fail_calls_of(ast.Name, getattr(builtins, sys.argv[3]))
try:
    module = importlib.import_module(sys.argv[1])
    first_load = "loaded"
except BaseException as error:
    first_load = type(error).__name__
stand_in.fail_calls_of.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
stand_in.fail_calls_of(None, None)
if first_load != "loaded":
    module = importlib.import_module(sys.argv[1])
made, called_classes, _ = calls_of(lambda: module.build_validator_node("p", "v", Collector(), check, [1]))
made, called = finish(["tree", made], ["tree", called_tree("p", "v", check, [1])])
print(json.dumps({"first_load": first_load, "same": made == called, "called_classes": called_classes}))
"""
)


@pytest.mark.parametrize("failure", ["TypeError", "DeprecationWarning", "MemoryError"])
def test_a_sample_call_that_fails_at_load_leaves_its_class_to_its_call(failing_call: str, failure: str) -> None:
    child = run_python(FAILING_SAMPLE_SCRIPT, MODULE_NAME, failing_call, failure)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    if failure == "MemoryError":
        assert report == {"first_load": "MemoryError", "same": True, "called_classes": []}
    else:
        assert report == {"first_load": "loaded", "same": True, "called_classes": ["Name"]}
