"""Generates mutants from the module's C++ sources and the package's Python code with a fixed set
of operators, each applied wherever it fits. A mutant's id is file:function:operator:occurrence,
the occurrence counted within its function, so that an edit elsewhere leaves it unchanged and
results carry over between runs. Each mutant also carries the versions where its line is compiled,
read from the #if gates around it.

Usage: python3 tools/mutant_generator.py [--summary] [FILE...]
"""

from __future__ import annotations

import ast
import bisect
import re
import sys
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
PACKAGE = Path("src/quorin_models")
HELPERS = PACKAGE / "classes/builder/ast_generator/helpers"


def listed_versions(name: str) -> tuple[str, ...]:
    """A line of the file `versions` (tools/versions.sh reads the same)."""
    for line in (PROJECT / "versions").read_text().splitlines():
        key, _, value = line.partition(":")
        if key == name and not line.startswith("#"):
            return tuple(value.split())
    sys.exit(f"no '{name}:' line in {PROJECT / 'versions'}")


SUPPORTED = listed_versions("supported")
# The free-threaded build (the oldest one listed, 3.13t) is a build of its own: a line compiled
# for its version is compiled there too, unless a gate of Py_GIL_DISABLED leaves it out.
FREE_THREADED = listed_versions("free-threaded")[0] + "t"
BUILDS = SUPPORTED + (FREE_THREADED,)

OPERATORS = {
    "negate": "a condition of an if, while or ?: negated",
    "never": "an if's condition made false, so that its guard never fires",
    "drop-operand": "one operand of && or || dropped",
    "boundary": "a comparison's boundary shifted (< and <=, > and >=) or its sense turned (== and !=)",
    "drop-statement": "a statement that releases, takes, clears, restores, checks or returns an error dropped",
    "swap": "two adjacent statements of a block swapped",
    "message": "a message literal changed",
    "constant": "an integer constant moved by one",
    "drop-raise": "a raise dropped",
    "compare": "a comparison turned (==/!=, </<=, is/is not, in/not in)",
}


@dataclass
class Mutant:
    id: str
    file: str  # under the project
    function: str
    operator: str
    line: int  # 1-based, of the start of the change
    start: int  # offsets into the file's text
    end: int
    replacement: str
    versions: tuple[str, ...]
    original: str = field(default="")

    def apply(self, text: str) -> str:
        return text[: self.start] + self.replacement + text[self.end :]

    def describe(self) -> str:
        return f"{self.original!r} -> {self.replacement!r}"


# ---- Version gates ---------------------------------------------------------------------------


def _gate_value(condition: str, version: str) -> bool | None:
    """The value of an #if condition on a version's build (3.13t: the free-threaded one); None
    when it reads a macro that is not a version."""
    free_threaded = version.endswith("t")
    major, minor = (int(part) for part in version.removesuffix("t").split("."))
    hex_version = (major << 24) | (minor << 16)
    expression = condition
    expression = re.sub(
        r"defined\s*\(\s*Py_GIL_DISABLED\s*\)|defined\s+Py_GIL_DISABLED", str(free_threaded), expression
    )
    expression = re.sub(r"defined\s*\(\s*(_MSC_VER|_WIN32|__APPLE__)\s*\)", "False", expression)
    expression = re.sub(r"defined\s*\(\s*(__clang__|__GNUC__)\s*\)", "True", expression)
    expression = expression.replace("PY_VERSION_HEX", str(hex_version))
    expression = expression.replace("&&", " and ").replace("||", " or ")
    expression = re.sub(r"!(?!=)", " not ", expression)
    if re.search(r"[A-Za-z_][A-Za-z_0-9]*", re.sub(r"\b(and|or|not|True|False|0x[0-9A-Fa-f]+)\b", "", expression)):
        return None
    try:
        return bool(eval(expression, {"__builtins__": {}}))  # noqa: S307 - digits and operators only
    except SyntaxError:
        return None


def line_versions(text: str) -> list[tuple[str, ...] | None]:
    """For each line (index 0 unused), the builds on which it is compiled (the supported versions
    and the free-threaded build); None for a line under a gate that names no version (another
    compiler)."""
    lines = text.split("\n")
    result: list[tuple[str, ...] | None] = [BUILDS]
    # Each frame: per build, (this branch taken, some branch taken), and whether the gate is known.
    stack: list[tuple[dict[str, tuple[bool, bool]], bool]] = []
    for raw in lines:
        stripped = raw.strip()
        directive = re.match(r"#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)", stripped)
        if directive:
            kind, rest = directive.group(1), directive.group(2).split("//")[0].strip()
            if kind in ("if", "ifdef", "ifndef"):
                condition = {"if": rest, "ifdef": f"defined({rest})", "ifndef": f"!defined({rest})"}[kind]
                values = {v: _gate_value(condition, v) for v in BUILDS}
                known = None not in values.values()
                stack.append(({v: (bool(values[v]), bool(values[v])) for v in BUILDS}, known))
            elif kind == "elif" and stack:
                frame, known = stack[-1]
                values = {v: _gate_value(rest, v) for v in BUILDS}
                known = known and None not in values.values()
                stack[-1] = (
                    {v: (not frame[v][1] and bool(values[v]), frame[v][1] or bool(values[v])) for v in BUILDS},
                    known,
                )
            elif kind == "else" and stack:
                frame, known = stack[-1]
                stack[-1] = ({v: (not frame[v][1], True) for v in BUILDS}, known)
            elif kind == "endif" and stack:
                stack.pop()
            result.append(())
            continue
        if not all(known for _, known in stack):
            result.append(None)
        else:
            result.append(tuple(v for v in BUILDS if all(frame[v][0] for frame, _ in stack)))
    return result


# ---- C++ ---------------------------------------------------------------------------------------


def mask_cpp(text: str) -> str:
    """The text with comments, literals' contents and preprocessor lines blanked, offsets kept."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out[i] = " "
                    i += 2
                    continue
                out[i] = " "
                i += 1
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out[i] = " "
                i += 1
            continue
        if text.startswith("/*", i):
            close = text.find("*/", i + 2)
            close = n if close < 0 else close + 2
            for j in range(i, close):
                if text[j] != "\n":
                    out[j] = " "
            i = close
            continue
        raw = re.match(r'R"([^(]*)\(', text[i : i + 20])
        if raw:
            close = text.find(")" + raw.group(1) + '"', i)
            close = n if close < 0 else close + len(raw.group(1)) + 2
            for j in range(i + 1, close - 1):
                if text[j] != "\n":
                    out[j] = " "
            i = close
            continue
        if c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = " "
            i = j + 1
            continue
        i += 1
    return "".join(out)


@dataclass
class Block:
    open: int
    close: int
    kind: str  # function, control, scope, init, lambda
    name: str = ""
    head: str = ""  # the control statement's condition text, for control blocks


CONTROL = ("if", "while", "for", "switch")


def find_blocks(masked: str) -> list[Block]:
    blocks: list[Block] = []
    stack: list[int] = []
    pairs: list[tuple[int, int]] = []
    for index, c in enumerate(masked):
        if c == "{":
            stack.append(index)
        elif c == "}" and stack:
            pairs.append((stack.pop(), index))
    for open_, close in sorted(pairs):
        before = masked[:open_].rstrip()
        kind, name, head = "init", "", ""
        if before.endswith(("else", "do", "try")):
            kind = "control"
        elif before.endswith(")"):
            depth, j = 0, len(before) - 1
            while j >= 0:
                if before[j] == ")":
                    depth += 1
                elif before[j] == "(":
                    depth -= 1
                    if depth == 0:
                        break
                j -= 1
            word = re.search(r"([A-Za-z_][A-Za-z_0-9:~]*)\s*$", before[:j])
            prefix = before[:j].rstrip()
            if word and word.group(1) in CONTROL:
                kind, head = "control", before[j + 1 : -1]
            elif prefix.endswith("]") or re.search(r"\]\s*\([^()]*\)\s*(mutable|noexcept|->[^{;]*)*\s*$", before):
                kind = "lambda"
            elif word:
                kind, name = "function", word.group(1).split("::")[-1]
                if re.search(r"\boperator\s+\w+\s*$", before[:j]):
                    name = "operator " + name
                if re.search(r"\bconsteval\b", before[max(0, j - 300) : j].split(";")[-1].split("}")[-1]):
                    kind = "consteval"  # runs in the compiler alone
        elif re.search(r"\)\s*(const|noexcept|override|final|->\s*[\w:<>*&, ]+|\s)*$", before) and re.search(
            r"\)\s*(const\s*)?(noexcept\s*)?(override\s*)?(->\s*[\w:<>*&, ]+)?$", before
        ):
            paren = before.rfind(")")
            sub = before[: paren + 1]
            depth, j = 0, len(sub) - 1
            while j >= 0:
                if sub[j] == ")":
                    depth += 1
                elif sub[j] == "(":
                    depth -= 1
                    if depth == 0:
                        break
                j -= 1
            word = re.search(r"([A-Za-z_][A-Za-z_0-9:~]*)\s*$", sub[:j])
            if sub[:j].rstrip().endswith("]"):
                kind = "lambda"
            elif word:
                kind, name = "function", word.group(1).split("::")[-1]
        elif re.search(r"\b(namespace|class|struct|enum|union)\b[^;{}]*$", before):
            kind = "scope"
            found = re.search(r"\b(?:class|struct|enum|union)\s+(?:class\s+)?([A-Za-z_]\w*)", before[-200:])
            name = found.group(1) if found else ""
        blocks.append(Block(open_, close, kind, name, head))
    return blocks


def enclosing_function(blocks: list[Block], offset: int) -> str:
    names = [b.name for b in blocks if b.kind == "function" and b.open < offset < b.close]
    scopes = [b.name for b in blocks if b.kind == "scope" and b.name and b.open < offset < b.close]
    if names:
        return names[-1]
    return scopes[-1] if scopes else "(file)"


def matching(masked: str, open_: int) -> int:
    """The offset of the parenthesis that closes the one at open_."""
    depth = 0
    for j in range(open_, len(masked)):
        if masked[j] == "(":
            depth += 1
        elif masked[j] == ")":
            depth -= 1
            if depth == 0:
                return j
    return -1


def split_top(masked: str, start: int, end: int, operators: tuple[str, ...]) -> list[tuple[int, int]]:
    """The spans of [start, end) between top-level operators among `operators`."""
    spans, depth, j, begin = [], 0, start, start
    while j < end:
        c = masked[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and any(masked.startswith(op, j) for op in operators):
            spans.append((begin, j))
            j += 2
            begin = j
            continue
        j += 1
    spans.append((begin, end))
    return spans


def trimmed(masked: str, start: int, end: int) -> tuple[int, int]:
    while start < end and masked[start].isspace():
        start += 1
    while end > start and masked[end - 1].isspace():
        end -= 1
    return start, end


def unwrap(masked: str, start: int, end: int) -> tuple[int, int]:
    """Inside one pair of parentheses that encloses the whole span, if it does."""
    if masked[start] == "(" and matching(masked, start) == end - 1:
        return trimmed(masked, start + 1, end - 1)
    return start, end


def operand_drops(masked: str, start: int, end: int, depth: int = 0) -> list[tuple[int, int, str]]:
    """Each operand of each && / || chain in the span, with the text that drops it."""
    start, end = unwrap(masked, *trimmed(masked, start, end))
    found: list[tuple[int, int, str]] = []
    for operator in ("||", "&&"):
        spans = split_top(masked, start, end, (operator,))
        if len(spans) > 1:
            for index, (a, b) in enumerate(spans):
                # The operand and the operator that joins it to its neighbour.
                if index + 1 < len(spans):
                    drop_start, drop_end = a, spans[index + 1][0]
                else:
                    drop_start, drop_end = spans[index - 1][1], b
                found.append((drop_start, drop_end, ""))
                if depth < 2:
                    found.extend(operand_drops(masked, a, b, depth + 1))
            return found
    if start < end and masked[start] == "!" and masked[start + 1 : start + 2] == "(":
        close = matching(masked, start + 1)
        if close == end - 1 and depth < 2:
            found.extend(operand_drops(masked, start + 2, close, depth + 1))
    return found


ERROR_STATEMENT = re.compile(
    r"^(Py_X?DECREF|Py_X?INCREF|Py_CLEAR|Py_X?SETREF|PyErr_Clear|PyErr_Restore|PyErr_SetRaisedException"
    r"|Py_LeaveRecursiveCall|PyErr_CheckSignals|PyObject_GC_(Un)?Track|_?Py_EnterRecursiveCall)\b"
    r"|\.(release|reset)\(|\b(restore|Restore|saved|previous|leave|unlock|clear)\w*\s*(\(|=)"
    r"|^return\s*(\{\}|false|-1|nullptr|NULL)\s*;$"
)
# The statements that take or give up a lock of a free-threaded build, empty elsewhere.
FREE_THREADED_ONLY = re.compile(r"\b(LoadStateLock|CriticalSection)\b|\block\.reset\(\)")
SWAPPABLE_END = re.compile(r"^(return|break|continue|goto)\b|^case\b|^default\s*:")
DECLARED = re.compile(
    r"^(?:(?:const|static|constexpr|auto|unsigned|\[\[[^\]]*\]\])\s+)*[\w:<>*&, ]+?[\s*&]+(\w+)\s*(=|\{|\(|;)"
)
MESSAGE_LITERAL = re.compile(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*')


def effect_free_declaration(statement: str, other: str) -> bool:
    """A declaration whose initializer calls nothing (casts, reads of locals, .get()) and reads
    nothing that the other statement assigns."""
    declared = DECLARED.match(statement)
    if not declared or declared.group(2) != "=":
        return False
    initializer = statement[declared.end() :].rstrip(";")
    calls = re.sub(r"\b(static|reinterpret|const)_cast<[^<>]*>|\.get\(\)|sizeof", "", initializer)
    if re.search(r"[\w\]>)]\s*\(", calls):
        return False
    read = set(re.findall(r"[A-Za-z_]\w*", calls))
    assigned = set(re.findall(r"([A-Za-z_]\w*)\s*(?:=(?!=)|\+\+|--|\+=|-=)", other)) | set(
        re.findall(r"&\s*([A-Za-z_]\w*)", other)
    )
    return not read & assigned


def statements(masked: str, block: Block, blocks: list[Block]) -> list[tuple[int, int]]:
    """The spans of the statements directly in a block, each from its first character to its end
    (its `;`, or the `}` of its last branch)."""
    inner = sorted((b for b in blocks if block.open < b.open and b.close < block.close), key=lambda b: b.open)
    top = []
    for b in inner:
        if not top or b.open > top[-1].close:
            top.append(b)
    spans, j, end = [], block.open + 1, block.close
    while j < end:
        while j < end and masked[j].isspace():
            j += 1
        if j >= end:
            break
        k, depth = j, 0
        while k < end:
            c = masked[k]
            if c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            elif c == "{" and depth == 0:
                inner_block = next(b for b in top if b.open == k)
                k = inner_block.close
                if inner_block.kind in ("control", "scope", "function"):
                    following = masked[k + 1 :].lstrip()
                    if following.startswith("else") or masked[j:k].lstrip().startswith("do"):
                        k += 1
                        continue
                    if inner_block.kind != "scope" or masked[k + 1 :].lstrip()[:1] != ";":
                        break
            elif c == "{":
                inner_block = next((b for b in blocks if b.open == k), None)
                if inner_block:
                    k = inner_block.close
            elif c == ";" and depth == 0:
                break
            k += 1
        spans.append((j, k + 1))
        j = k + 1
    return spans


def cpp_mutants(path: Path) -> list[Mutant]:
    text = path.read_text()
    masked = mask_cpp(text)
    blocks = find_blocks(masked)
    versions = line_versions(text)
    line_starts = [0] + [m.end() for m in re.finditer("\n", text)]
    name = str(path.relative_to(PROJECT))
    raw: list[tuple[str, int, int, str]] = []  # operator, start, end, replacement

    def line_of(offset: int) -> int:
        return bisect.bisect_right(line_starts, offset)

    code_blocks = [b for b in blocks if b.kind in ("function", "control", "lambda")]

    compile_time = [
        b
        for b in blocks
        if b.kind == "consteval" or re.search(r"\bconsteval\b", masked[max(0, b.open - 400) : b.open].split(";")[-1])
    ]

    def in_code(offset: int) -> bool:
        if any(b.open < offset < b.close for b in compile_time):
            return False  # runs in the compiler alone
        return any(b.open < offset < b.close for b in code_blocks)

    # Conditions: if, while and the ?: operator.
    for match in re.finditer(r"\b(if|while)\s*(constexpr\s*)?\(", masked):
        if match.group(2):
            continue  # decided at compile time
        open_ = match.end() - 1
        close = matching(masked, open_)
        start, end = trimmed(masked, open_ + 1, close)
        condition = text[start:end]
        if DECLARED.match(" ".join(masked[start:end].split())):
            continue  # a declaration in the condition: no expression to negate
        raw.append(("negate", start, end, f"!({condition})"))
        if match.group(1) == "if":
            raw.append(("never", start, end, "false"))
        for a, b, replacement in operand_drops(masked, start, end):
            raw.append(("drop-operand", a, b, replacement))
    for match in re.finditer(r"(?<=[\s(])\?(?=\s)", masked):
        # The condition runs back to the nearest opening of the expression.
        j, depth = match.start() - 1, 0
        while j >= 0:
            c = masked[j]
            if c in ")]":
                depth += 1
            elif c in "([":
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0 and (c in ";{},=" or masked.startswith("return", j)):
                if masked.startswith("return", j):
                    j += len("return") - 1
                break
            j -= 1
        start, end = trimmed(masked, j + 1, match.start())
        if in_code(start):
            raw.append(("negate", start, end, f"!({text[start:end]})"))
            for a, b, replacement in operand_drops(masked, start, end):
                raw.append(("drop-operand", a, b, replacement))
    # && and || in returned or assigned conditions, outside if and while.
    for match in re.finditer(r"\breturn\b|=(?!=)", masked):
        if not in_code(match.start()) or masked[match.start() - 1] in "=!<>":
            continue
        end = masked.find(";", match.end())
        start = match.end()
        if "&&" in masked[start:end] or "||" in masked[start:end]:
            for a, b, replacement in operand_drops(masked, start, end):
                raw.append(("drop-operand", a, b, replacement))
    # Comparisons: clang-format spaces a binary operator and never a template's brackets.
    turned = {" < ": " <= ", " <= ": " < ", " > ": " >= ", " >= ": " > ", " == ": " != ", " != ": " == "}
    for match in re.finditer(r" (<|<=|>|>=|==|!=) ", masked):
        if in_code(match.start()):
            raw.append(("boundary", match.start(), match.end(), turned[match.group(0)]))
    # Integer constants.
    for match in re.finditer(r"(?<![\w.])(0[xX][0-9A-Fa-f']+|\d[\d']*)([uUlLzZ]*)(?![\w.])", masked):
        if not in_code(match.start()):
            continue
        literal = match.group(1).replace("'", "")
        value = int(literal, 16) if literal.lower().startswith("0x") else int(literal)
        suffix = match.group(2)
        for step in (1, -1):
            moved = value + step
            if moved < 0:
                continue
            raw.append(("constant", match.start(), match.end(), f"{moved}{suffix}"))
    # Message literals: the text a caller reads in an exception or a warning.
    for match in MESSAGE_LITERAL.finditer(text):
        if masked[match.start()] != '"' or not in_code(match.start()):
            continue
        if " " not in match.group(0) or not re.search("[A-Za-z]", match.group(0)):
            continue
        raw.append(("message", match.start(), match.end(), '"mutated message"'))
    # Statements: the error ones dropped, adjacent ones swapped.
    for block in blocks:
        if block.kind not in ("function", "control", "lambda"):
            continue
        spans = statements(masked, block, blocks)
        for a, b in spans:
            statement = " ".join(masked[a:b].split())
            if ERROR_STATEMENT.search(statement) and not statement.startswith(("if", "for", "while", "switch")):
                if not DECLARED.match(statement) or statement.startswith("return"):
                    raw.append(("drop-statement", a, b, ""))
        for (a1, b1), (a2, b2) in zip(spans, spans[1:], strict=False):
            first, second = " ".join(masked[a1:b1].split()), " ".join(masked[a2:b2].split())
            if SWAPPABLE_END.match(first) or SWAPPABLE_END.match(second):
                continue
            declared = DECLARED.match(first)
            if declared and re.search(rf"\b{re.escape(declared.group(1))}\b", second):
                continue  # the second uses what the first declares: it would not compile
            declared = DECLARED.match(second)
            if declared and re.search(rf"\b{re.escape(declared.group(1))}\b", first):
                continue
            if effect_free_declaration(first, second) or effect_free_declaration(second, first):
                continue  # one only names a value the other leaves alone: no order to change
            between = text[b1:a2]
            raw.append(("swap", a1, b2, text[a2:b2] + between + text[a1:b1]))

    # Free-threaded branches: a block under `if (compat::free_threaded...)` is dead code elsewhere.
    free_threaded_blocks = [
        b for b in blocks if b.kind == "control" and re.fullmatch(r"\s*compat::free_threaded\s*", b.head)
    ]
    free_threaded_spans = [
        (b.open, b.close) for b in blocks if b.kind == "control" and b.head.strip().startswith("compat::free_threaded")
    ]
    # What follows a free-threaded branch that always returns, to the end of its block, runs on
    # the builds with the global lock alone.
    locked_build_spans = [
        (b.close, min((o.close for o in blocks if o.open < b.open and b.close < o.close), default=len(text)))
        for b in free_threaded_blocks
        if re.search(r"\breturn\b[^;]*;\s*$", masked[b.open + 1 : b.close])
    ]
    mutants: list[Mutant] = []
    counts: Counter[tuple[str, str]] = Counter()
    seen: set[tuple[int, int, str]] = set()
    for operator, start, end, replacement in sorted(raw, key=lambda r: (r[1], r[2], r[0], r[3])):
        if (start, end, replacement) in seen or not in_code(start):
            continue
        if re.search(r"^[ \t]*#", text[start:end], re.MULTILINE):
            continue  # across a version gate: a part of it would be compiled apart
        seen.add((start, end, replacement))
        function = enclosing_function(blocks, start)
        line = line_of(start)
        where = versions[line] if line < len(versions) else None
        if where is None:
            continue
        if any(a <= start <= b for a, b in free_threaded_spans) or "compat::free_threaded" in text[start:end]:
            where = (FREE_THREADED,)
        elif any(a < start < b for a, b in locked_build_spans):
            where = tuple(v for v in where if v != FREE_THREADED)
        if operator in ("swap", "drop-statement") and FREE_THREADED_ONLY.search(text[start:end]):
            where = (FREE_THREADED,)  # a lock that compiles to nothing where the global lock is
        if not where:
            continue
        counts[(function, operator)] += 1
        mutants.append(
            Mutant(
                id=f"{name.removeprefix(str(HELPERS) + '/')}:{function}:{operator}:{counts[(function, operator)]}",
                file=name,
                function=function,
                operator=operator,
                line=line,
                start=start,
                end=end,
                replacement=replacement,
                versions=where,
                original=text[start:end],
            )
        )
    return mutants


# ---- Python ------------------------------------------------------------------------------------


class _PythonVisitor(ast.NodeVisitor):
    def __init__(self, text: str) -> None:
        self.text = text
        self.offsets = [0] + [m.end() for m in re.finditer("\n", text)]
        self.function = ["(module)"]
        self.found: list[tuple[str, str, int, int, str]] = []  # function, operator, start, end, replacement

    def span(self, node: ast.AST) -> tuple[int, int]:
        line = self.text[self.offsets[node.lineno - 1] :]
        start = self.offsets[node.lineno - 1] + len(line.encode()[: node.col_offset].decode())  # type: ignore[attr-defined]
        end_line = self.text[self.offsets[node.end_lineno - 1] :]  # type: ignore[attr-defined]
        end = self.offsets[node.end_lineno - 1] + len(end_line.encode()[: node.end_col_offset].decode())  # type: ignore[attr-defined]
        return start, end

    def add(self, operator: str, node: ast.AST, replacement: str) -> None:
        start, end = self.span(node)
        self.found.append((self.function[-1], operator, start, end, replacement))

    def visit_FunctionDef(self, node: ast.FunctionDef | ast.AsyncFunctionDef) -> None:
        self.function.append(node.name)
        self.generic_visit(node)
        self.function.pop()

    visit_AsyncFunctionDef = visit_FunctionDef  # noqa: N815

    def visit_ClassDef(self, node: ast.ClassDef) -> None:
        self.function.append(node.name)
        self.generic_visit(node)
        self.function.pop()

    def condition(self, test: ast.expr, guard: bool) -> None:
        source = ast.get_source_segment(self.text, test) or ""
        self.add("negate", test, f"not ({source})")
        if guard:
            self.add("never", test, "False")

    def visit_If(self, node: ast.If) -> None:
        self.condition(node.test, True)
        self.generic_visit(node)

    def visit_While(self, node: ast.While) -> None:
        self.condition(node.test, False)
        self.generic_visit(node)

    def visit_IfExp(self, node: ast.IfExp) -> None:
        self.condition(node.test, False)
        self.generic_visit(node)

    def visit_Raise(self, node: ast.Raise) -> None:
        self.add("drop-raise", node, "pass")
        self.generic_visit(node)

    def visit_BoolOp(self, node: ast.BoolOp) -> None:
        for index, value in enumerate(node.values):
            rest = [ast.get_source_segment(self.text, v) for j, v in enumerate(node.values) if j != index]
            joiner = " and " if isinstance(node.op, ast.And) else " or "
            self.add("drop-operand", node, "(" + joiner.join(f"({r})" for r in rest) + ")")
            del value
        self.generic_visit(node)

    def visit_Compare(self, node: ast.Compare) -> None:
        turned = {
            ast.Eq: "!=", ast.NotEq: "==", ast.Lt: "<=", ast.LtE: "<", ast.Gt: ">=", ast.GtE: ">",
            ast.Is: "is not", ast.IsNot: "is", ast.In: "not in", ast.NotIn: "in",
        }  # fmt: skip
        for index, op in enumerate(node.ops):
            parts = [ast.get_source_segment(self.text, node.left) or ""]
            for j, (other, right) in enumerate(zip(node.ops, node.comparators, strict=True)):
                symbol = turned[type(other)] if j == index else _symbol(other)
                parts.append(f"{symbol} {ast.get_source_segment(self.text, right)}")
            self.add("compare", node, " ".join(parts))
            del op
        self.generic_visit(node)

    def visit_Constant(self, node: ast.Constant) -> None:
        if isinstance(node.value, str) and " " in node.value and node.value.strip():
            self.add("message", node, repr("mutated message"))
        elif isinstance(node.value, int) and not isinstance(node.value, bool):
            self.add("constant", node, str(node.value + 1))
            if node.value > 0:
                self.add("constant", node, str(node.value - 1))

    def visit_JoinedStr(self, node: ast.JoinedStr) -> None:
        self.add("message", node, repr("mutated message"))


def _symbol(op: ast.cmpop) -> str:
    return {
        ast.Eq: "==", ast.NotEq: "!=", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">=",
        ast.Is: "is", ast.IsNot: "is not", ast.In: "in", ast.NotIn: "not in",
    }[type(op)]  # fmt: skip


def python_mutants(path: Path) -> list[Mutant]:
    text = path.read_text()
    visitor = _PythonVisitor(text)
    tree = ast.parse(text)
    # The module's docstring and those of its functions are no messages.
    docstrings = {
        id(node.body[0].value)
        for node in ast.walk(tree)
        if isinstance(node, ast.Module | ast.FunctionDef | ast.AsyncFunctionDef | ast.ClassDef)
        and node.body
        and isinstance(node.body[0], ast.Expr)
        and isinstance(node.body[0].value, ast.Constant)
    }
    original_visit = visitor.visit_Constant

    def visit_constant(node: ast.Constant) -> None:
        if id(node) not in docstrings:
            original_visit(node)

    visitor.visit_Constant = visit_constant  # type: ignore[method-assign]
    visitor.visit(tree)
    name = str(path.relative_to(PROJECT))
    line_starts = visitor.offsets
    mutants, counts = [], Counter[tuple[str, str]]()
    for function, operator, start, end, replacement in sorted(visitor.found, key=lambda f: (f[2], f[3], f[1], f[4])):
        counts[(function, operator)] += 1
        mutants.append(
            Mutant(
                id=f"{name.removeprefix(str(PACKAGE) + '/')}:{function}:{operator}:{counts[(function, operator)]}",
                file=name,
                function=function,
                operator=operator,
                line=bisect.bisect_right(line_starts, start),
                start=start,
                end=end,
                replacement=replacement,
                versions=SUPPORTED,
                original=text[start:end],
            )
        )
    return mutants


def source_files() -> list[Path]:
    cpp = sorted((PROJECT / HELPERS).glob("*.[ch]pp"))
    python = [p for p in sorted((PROJECT / PACKAGE).rglob("*.py")) if p.stat().st_size > 0]
    return cpp + python


def generate(files: list[Path] | None = None) -> list[Mutant]:
    mutants: list[Mutant] = []
    for path in files or source_files():
        mutants.extend(cpp_mutants(path) if path.suffix in (".cpp", ".hpp") else python_mutants(path))
    return mutants


def main() -> int:
    arguments = sys.argv[1:]
    summary = "--summary" in arguments
    files = [Path(a).resolve() for a in arguments if a != "--summary"]
    mutants = generate(files or None)
    if summary:
        table: Counter[tuple[str, str]] = Counter((Path(m.file).name, m.operator) for m in mutants)
        operators = sorted({m.operator for m in mutants})
        print("file".ljust(26) + "".join(o[:8].rjust(9) for o in operators) + "    total")
        for file in sorted({Path(m.file).name for m in mutants}):
            row = [table[(file, o)] for o in operators]
            print(file.ljust(26) + "".join(str(c).rjust(9) for c in row) + str(sum(row)).rjust(9))
        print(f"{len(mutants)} mutants")
        return 0
    for mutant in mutants:
        print(f"{mutant.id}  line {mutant.line}  [{' '.join(mutant.versions)}]  {mutant.describe()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
