#!/usr/bin/env bash
# Builds the wheel into dist/, checks what it holds, installs it into a fresh virtual
# environment and runs the demo from there, away from the source tree.
# Usage: tools/wheel_check.sh BUILD_PYTHON FRESH_PYTHON
#   BUILD_PYTHON  a Python 3.10 with pip, used to build the wheel
#   FRESH_PYTHON  the interpreter to make the fresh environment with (python3.10)
set -euo pipefail
cd "$(dirname "$0")/.."

build_python=$1
fresh_python=$2
module=quorin_models.classes.builder.ast_generator.helpers.build_validator_node

rm -f dist/quorin_models-*.whl
"$build_python" -m pip --disable-pip-version-check wheel --no-deps -q \
    --config-settings=build-dir=build/wheel -w dist/ .
wheels=(dist/quorin_models-*-cp310-cp310-*.whl)
[[ -f ${wheels[0]} ]] || { echo "no cp310 wheel in dist/" >&2; exit 1; }
wheel=${wheels[0]}
echo "built $wheel"

"$build_python" - "$wheel" <<'PY'
import sys
import zipfile

helpers = "quorin_models/classes/builder/ast_generator/helpers/"
names = zipfile.ZipFile(sys.argv[1]).namelist()
required = [
    "quorin_models/__init__.py",
    "quorin_models/py.typed",
    "quorin_models/classes/__init__.py",
    "quorin_models/classes/builder/__init__.py",
    "quorin_models/classes/builder/ast_generator/__init__.py",
    "quorin_models/classes/builder/ast_generator/dependency_generator.py",
    helpers + "__init__.py",
    helpers + "build_validator_node.pyi",
]
problems = [f"missing {name}" for name in required if name not in names]
extensions = [n for n in names if n.startswith(helpers + "build_validator_node.cpython-310-") and n.endswith(".so")]
if len(extensions) != 1:
    problems.append(f"expected one cp310 extension module, found {extensions}")
problems += [f"source file shipped: {n}" for n in names if n.endswith((".cpp", ".hpp"))]
if problems:
    sys.exit("wheel contents:\n  " + "\n  ".join(problems))
print(f"wheel holds the extension, the stub, py.typed and the Python modules ({len(names)} files)")
PY

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$fresh_python" -m venv "$scratch/venv"
"$scratch/venv/bin/python" -m pip --disable-pip-version-check install -q "$wheel"
cp -r examples "$scratch/examples"

cd "$scratch"
"$scratch/venv/bin/python" - "$scratch/venv" <<PY
import sys
import $module as module
if not module.__file__.startswith(sys.argv[1]):
    sys.exit(f"extension loaded from {module.__file__}, not from the fresh environment")
PY
"$scratch/venv/bin/python" examples/demo.py | tee "$scratch/demo.out"
# The options reach the generated source, and valid input passes only when the validator
# received them.
grep -qF "return check_prefix(value, options=['SKU-', 'ITM-'])" "$scratch/demo.out"
grep -qF "2 validation errors for Order" "$scratch/demo.out"
echo "wheel check passed"
