#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# test_tiers_documented.sh SOURCE_DIR: fails unless the tier table of
# tests/README.md lists exactly the CTest labels that tests/CMakeLists.txt
# gives, and every label named by a `ctest -L` or
# `-LE` in the README, tests/README.md, the scripts and the tests' own
# scripts is one of them.
set -euo pipefail
source_dir=$1
cd "$source_dir"
given=$(grep -ohE 'LABELS +("[^"]*"|[a-z0-9]+)' tests/CMakeLists.txt |
  sed -E 's/LABELS +//; s/"//g' | tr ';' '\n' | grep -v '\$' | sort -u)
[ -n "$given" ] || { echo "FAIL: no LABELS found"; exit 1; }
table=$(sed -n '/^## Tiers$/,/^## /p' tests/README.md | sed -nE 's/^\| `([a-z0-9]+)` \|.*/\1/p' | sort -u)
status=0
if [ "$given" != "$table" ]; then
  echo "FAIL: the tier table of tests/README.md lists $(paste -sd ' ' <<<"$table"), the CMake files give $(paste -sd ' ' <<<"$given")"
  status=1
fi
# Every -L or -LE argument, quoted or not, in the documents and scripts.
files=(README.md tests/README.md scripts/test scripts/bench scripts/coverage scripts/fuzz)
named=$(grep -ohE -- "-LE? +('[^']*'|\"[^\"]*\"|[a-z0-9|]+)" "${files[@]}" |
  sed -E "s/^-LE? +//; s/['\"^$()]//g" | tr '|' '\n' | sort -u)
for label in $named; do
  if ! grep -qx "$label" <<<"$given"; then
    echo "FAIL: a ctest line names the label $label, which no test has"
    status=1
  fi
done
# The quick loop leaves out the slow tier.
grep -qE "ctest -j [0-9]+ -LE '[^']*slow" tests/README.md || { echo "FAIL: the quick loop does not leave out slow"; status=1; }
[ $status = 0 ] && echo "tiers: $(paste -sd ' ' <<<"$given"); every ctest line names only these"
exit $status
