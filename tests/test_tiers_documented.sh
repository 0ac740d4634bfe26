#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# test_tiers_documented.sh SOURCE_DIR: fails unless the tier table of
# tests/README.md lists exactly the CTest labels that tests/CMakeLists.txt
# gives, and every label named by a `ctest -L` or
# `-LE` in the README, tests/README.md, the scripts and the tests' own
# scripts is one of them; and unless the tests the documents name are
# there: every test of tests/README.md's table is one those CMake files add
# (add_test, its ${VAR} taken from the foreach around it) and its files
# exist, and every GoogleTest name (`Suite.Test`, `Prefix/Suite.*`) in the
# README, docs/ and tests/README.md is a TEST, TEST_F or instantiated
# TEST_P of the tests' sources.
set -euo pipefail
source_dir=$1
cd "$source_dir"
given=$(grep -ohE 'LABELS +(\\?"[^"\\]*\\?"|[a-z0-9]+)' tests/CMakeLists.txt |
  sed -E 's/LABELS +//; s/[\\"]//g' | tr ';' '\n' | grep -v '\$' | sort -u)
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

# ctest_names: the names add_test gives in the CMake files.
ctest_names() {
  local file line item
  local -A loop
  for file in tests/CMakeLists.txt bench/CMakeLists.txt; do
    loop=()
    while IFS= read -r line; do
      if [[ $line =~ foreach\(([A-Za-z_]+)\ ([^\)]*)\) ]]; then
        loop[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
      fi
      if [[ $line =~ add_test\(NAME\ ([A-Za-z0-9_]*)\$\{([A-Za-z_]+)\}([A-Za-z0-9_]*) ]]; then
        for item in ${loop[${BASH_REMATCH[2]}]:-}; do
          echo "${BASH_REMATCH[1]}$item${BASH_REMATCH[3]}"
        done
      elif [[ $line =~ add_test\(NAME\ ([A-Za-z0-9_]+) ]]; then
        echo "${BASH_REMATCH[1]}"
      fi
    done <"$file"
  done
}
# gtest_names: Suite.Test for each TEST and TEST_F, Prefix/Suite.Test for
# each TEST_P and each INSTANTIATE_TEST_SUITE_P(Prefix, Suite, ...).
gtest_names() {
  local kind suite test prefix
  local -a sources
  mapfile -t sources < <(find tests -name '*.cpp')
  grep -ohE '^TEST(_F|_P)?\([A-Za-z0-9]+, [A-Za-z0-9]+\)' "${sources[@]}" | tr '(,)' '   ' |
    while read -r kind suite test; do
      if [ "$kind" = TEST_P ]; then
        for prefix in $(grep -ohE "^INSTANTIATE_TEST_SUITE_P\([A-Za-z0-9]+, $suite," "${sources[@]}" | sed -E 's/^[^(]*\(([A-Za-z0-9]+),.*/\1/'); do
          echo "$prefix/$suite.$test"
        done
      else
        echo "$suite.$test"
      fi
    done
}
ctest_defined=$(ctest_names | sort -u)
gtest_defined=$(gtest_names | sort -u)
[ -n "$ctest_defined" ] && [ -n "$gtest_defined" ] || { echo "FAIL: no tests found in the sources"; status=1; }
# gtest_is NAME: NAME, or with .* any test of its suite, is a GoogleTest.
gtest_is() {
  if [ "${1%.\*}" != "$1" ]; then
    grep -qF "${1%\*}" <<<"$gtest_defined"
  else
    grep -qxF "$1" <<<"$gtest_defined"
  fi
}
rows=$(sed -n '/^## What there is$/,/^## /p' tests/README.md | grep '^| `' || true)
[ -n "$rows" ] || { echo "FAIL: tests/README.md has no table of the tests"; status=1; }
while IFS='|' read -r _ tests files _; do
  # The names, before the labels in parentheses.
  for name in $(grep -oE '`[^`]+`' <<<"${tests%%(*}" | tr -d '`'); do
    if [[ $name == *.* ]]; then
      gtest_is "$name" || { echo "FAIL: tests/README.md's table names $name, which no test source defines"; status=1; }
    elif ! grep -qxF "$name" <<<"$ctest_defined"; then
      echo "FAIL: tests/README.md's table names $name, which no add_test gives"
      status=1
    fi
  done
  while read -r file _; do
    [ -e "tests/$file" ] || { echo "FAIL: tests/README.md's table names tests/$file, which is not there"; status=1; }
  done < <(grep -oE '`[^`]+`' <<<"$files" | tr -d '`')
done <<<"$rows"
for name in $(grep -ohE '`[A-Z][A-Za-z0-9]*(/[A-Z][A-Za-z0-9]*)?\.(\*|[A-Z][A-Za-z0-9]*)' README.md docs/*.md tests/README.md |
  tr -d '`' | sort -u); do
  gtest_is "$name" || { echo "FAIL: the documents name the test $name, which no test source defines"; status=1; }
done
[ $status = 0 ] &&
  echo "tiers: $(paste -sd ' ' <<<"$given"); every ctest line names only these; the $(wc -l <<<"$rows") rows of tests/README.md's table and every GoogleTest the documents name are defined"
exit $status
