# shellcheck shell=bash
# Sets `module` to the extension's dotted name, read from the file `module_name` at the top of
# the project, wherever the caller runs from.
module=$(sed -n '/^[^#]/p' "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/module_name")
[[ -n $module ]] || { echo "no name in the file module_name" >&2; exit 1; }
