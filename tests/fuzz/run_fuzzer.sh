#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# run_fuzzer.sh FUZZER SEEDS SECONDS FINDINGS [CORPUS]
# Runs the libFuzzer target FUZZER for SECONDS, starting from the seed
# directory SEEDS, which it only reads. New inputs go to CORPUS (kept between
# runs when given, otherwise a temporary directory); an input that fails goes
# to FINDINGS, and the run fails.
set -eu
fuzzer=$1
seeds=$2
seconds=$3
findings=$4
corpus=${5:-}
if [ -z "$corpus" ]; then
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
fi
mkdir -p "$corpus" "$findings"
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$seeds"
