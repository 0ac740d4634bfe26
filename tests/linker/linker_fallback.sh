#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# linker_fallback.sh SOURCE_DIR WORK_DIR FAULT_TEST STATIC_WEBP: configures
# and builds the tool (libwebp linked as STATIC_WEBP says) in WORK_DIR with
# clang and a linker that refuses the GNU linker's flags (refusing_ld), as
# if on a C library without dlvsym, so that the build must
# fall back to exporting its sort and to checking streams by decoding them;
# then runs FAULT_TEST's allocation sweep against that tool. Exits 77
# (skipped) without clang.
set -eu
source_dir=$1
work=$2
fault_test=$3
static_webp=$4
if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "no clang"
  exit 77
fi
rm -rf "$work"
ld_path="--ld-path=$source_dir/tests/linker/refusing_ld"
cmake -S "$source_dir" -B "$work" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_EXE_LINKER_FLAGS=$ld_path" "-DCMAKE_SHARED_LINKER_FLAGS=$ld_path" "-DCMAKE_MODULE_LINKER_FLAGS=$ld_path" \
  -DRGBA_TO_WEBP_STATIC_WEBP="$static_webp" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DBUILD_TESTING=OFF \
  -DRGBA_TO_WEBP_HAVE_DLVSYM=0 >"$work.configure.log" 2>&1 || { cat "$work.configure.log"; exit 1; }
status=0
for want in "RGBA_TO_WEBP_LINKER_WRAP - Failed" "RGBA_TO_WEBP_LINKER_SORT_SECTION - Failed" \
  "Guard against lost allocation failures: decode check; libwebp's sort: exported as qsort"; do
  grep -qF -- "$want" "$work.configure.log" || { echo "configure did not say: $want"; status=1; }
done
[ $status -eq 0 ] || { cat "$work.configure.log"; exit 1; }
cmake --build "$work" --target rgba_to_webp -j 4 >"$work.build.log" 2>&1 || { cat "$work.build.log"; exit 1; }
tool=$work/rgba_to_webp
# The sort reaches libwebp as the executable's own qsort, and nothing
# replaces the allocator.
nm -D --defined-only "$tool" | awk '{ print $3 }' | grep -qx qsort || { echo "$tool does not export qsort"; exit 1; }
if nm -D --defined-only "$tool" | awk '{ print $3 }' | grep -qx malloc; then
  echo "$tool defines malloc"
  exit 1
fi
export RGBA_TO_WEBP_DECODE_CHECK_EXECUTABLE=$tool
sweep='Sweep/*DecodeCheck'
# As many cases passed as FAULT_TEST's table has for this tool, and some.
cases=$("$fault_test" --gtest_list_tests --gtest_filter="$sweep" | grep -c '^  ') || true
"$fault_test" --gtest_filter="$sweep" >"$work.sweep.log" 2>&1 || { cat "$work.sweep.log"; exit 1; }
grep -E 'allocations;|PASSED' "$work.sweep.log"
[ "$cases" -gt 0 ] || { echo "the sweep has no cases for $tool"; exit 1; }
grep -q "PASSED.* $cases tests\?\.\$" "$work.sweep.log" || { echo "the sweep did not pass its $cases cases"; exit 1; }
