#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# test_names_readable.sh BUILD_DIR: fails when a CTest name shows a test parameter as
# raw bytes ("24-byte object <...>") instead of a readable value.
set -eu
names=$(cd "$1" && ctest -N)
echo "$names" | tail -n 1
if echo "$names" | grep 'byte object <'; then
  echo "error: these tests need a PrintTo for their parameter" >&2
  exit 1
fi
