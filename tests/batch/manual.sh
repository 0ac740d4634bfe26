# SPDX-License-Identifier: BSD-3-Clause
# shellcheck shell=bash
# Sourced (bash), by tests/batch/batch_test.sh and bench/batch_rate.sh:
#   manual_xargs_line MANUAL WIDTH HEIGHT   prints the xargs line of the
#                                           batch converter's manual MANUAL
#                                           for callers who script the tool
#                                           themselves, at WIDTH x HEIGHT
#                                           for its 256 x 256
manual_xargs_line() {
  awk '/^Callers who script the tool themselves/ { on = 1; next }
    on && /^    / { print substr($0, 5); got = 1; next }
    on && got && /^[^ ]/ { exit }' "$1" | sed "s/ 256 256 / $2 $3 /"
}
