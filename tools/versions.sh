# shellcheck shell=bash
# Reads the file `versions` at the top of the project, wherever the caller runs from.
versions_file=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/versions

# versions NAME: that line's versions, one line, space-separated (3.10 3.11); fails on a name
# that the file lacks, so that a misspelt one cannot pass as an empty list.
versions() {
  local found
  found=$(sed -n "s/^$1:[[:space:]]*//p" "$versions_file")
  [[ -n $found ]] || { echo "no '$1:' line in $versions_file" >&2; return 1; }
  echo "$found"
}

# pythons NAME: the same as interpreter names (python3.10 python3.11).
pythons() {
  local list
  list=$(versions "$1") || return
  # shellcheck disable=SC2086  # one word a version
  printf 'python%s\n' $list | paste -sd ' '
}
