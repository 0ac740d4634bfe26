#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# exit_statuses_listed.sh list SOURCE_DIR
#   Prints the tool's exit statuses, one a line, as src/cli/exit_status.h
#   defines them. Scripts that go through the statuses take them from here.
# exit_statuses_listed.sh check SOURCE_DIR
#   Fails unless the header's list holds exactly its constants, the
#   manual's EXIT STATUS section (docs/rgba_to_webp.1.md, the one place that
#   says what each means) and its `case` example among the EXAMPLES each
#   list exactly those statuses, and the README's Exit status section,
#   which points to the manual, restates none. Then plants a new status in a copy of the
#   header and fails unless that copy is refused.
set -euo pipefail
mode=$1
source_dir=$(cd "$2" && pwd)

# constants HEADER: the value of every k_exit_ constant, in file order.
constants() {
  sed -nE 's/^constexpr int k_exit_[a-z_]+ = ([0-9]+);$/\1/p' "$1"
}

# listed HEADER: the value of every constant named in k_exit_statuses.
listed() {
  local names
  names=$(sed -n '/k_exit_statuses = {/,/};/p' "$1" | grep -oE 'k_exit_[a-z_]+' | grep -vx k_exit_statuses)
  for name in $names; do
    sed -nE "s/^constexpr int $name = ([0-9]+);\$/\\1/p" "$1"
  done
}

words() { paste -sd ' ' <<<"$1"; }

# compare WHAT WANT HAVE: fails, saying what differs, unless the lists match.
compare() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1 lists $(words "$3"), the header $(words "$2")" >&2
    return 1
  fi
}

# check HEADER README MANUAL: every list against the header's constants.
check() {
  local want ok=0 restated
  want=$(constants "$1")
  [ -n "$want" ] || { echo "FAIL: no statuses in $1" >&2; return 1; }
  compare "k_exit_statuses in $1" "$want" "$(listed "$1")" || ok=1
  # Each status is a definition list's term: "**N**" alone on its line.
  compare "the manual's EXIT STATUS" "$want" \
    "$(sed -n '/^# EXIT STATUS$/,/^# /p' "$3" | sed -nE 's/^\*\*([0-9]+)\*\*$/\1/p')" || ok=1
  compare "the manual's case example" "$want" \
    "$(sed -n '/^# EXAMPLES$/,/^# /p' "$3" | sed -n '/^ *case \$status in$/,/^ *esac$/p' |
      sed -nE 's/^ +([0-9]+)\).*/\1/p')" || ok=1
  restated=$(sed -n '/^### Exit status$/,/^##/p' "$2" | grep -E '^\| *[0-9]+ *\|' || true)
  if [ -n "$restated" ]; then
    echo "FAIL: the README's Exit status section restates the manual's table: $(words "$restated")" >&2
    ok=1
  fi
  return $ok
}

header=$source_dir/src/cli/exit_status.h
case $mode in
  list)
    constants "$header"
    ;;
  check)
    manual=$source_dir/docs/rgba_to_webp.1.md
    check "$header" "$source_dir/README.md" "$manual"
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    sed 's/^constexpr int k_exit_output = \(.*\)$/&\nconstexpr int k_exit_planted = 7;/' "$header" >"$scratch/exit_status.h"
    if check "$scratch/exit_status.h" "$source_dir/README.md" "$manual" 2>/dev/null; then
      echo "FAIL: a status added to the header alone went unnoticed" >&2
      exit 1
    fi
    echo "exit statuses $(words "$(constants "$header")"): the header and the manual agree, the README restates none"
    ;;
  *)
    echo "usage: $0 list|check SOURCE_DIR" >&2
    exit 2
    ;;
esac
