#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# run_fuzzer.sh FUZZER SEEDS SECONDS FINDINGS [CORPUS]
# SECONDS 0: runs the libFuzzer target FUZZER once on every input in the
# seed directory SEEDS and stops (-runs=0), which gives the same answer on
# every run. Otherwise fuzzes for SECONDS, starting from SEEDS, which it
# only reads; new inputs go to CORPUS (kept between runs when given,
# otherwise a temporary directory). Either way an input that fails goes to
# FINDINGS, and the run fails.
set -eu
fuzzer=$1
seeds=$2
seconds=$3
findings=$4
corpus=${5:-}
mkdir -p "$findings"
if [ "$seconds" = 0 ]; then
  exec "$fuzzer" -runs=0 -print_final_stats=1 -artifact_prefix="$findings/" "$seeds"
fi
if [ -z "$corpus" ]; then
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
fi
mkdir -p "$corpus"
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds"
