#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# executable_dynamic_linking.sh EXECUTABLE [WRAPPED_SORT]: fails when the executable
# needs the C++ runtime (libstdc++ or libgcc_s), which would add to every
# run's start-up, or, when it gives libwebp its sort through a link-time wrap
# (WRAPPED_SORT ON, the default), exports a qsort of its own to the other
# libraries in the process (a build with shared libwebp, or with a linker
# that has no --wrap, has no other way to reach libwebp's calls).
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed"
status=0
if echo "$needed" | grep -E '^lib(stdc\+\+|gcc_s)\.so' >/dev/null; then
  echo "error: $1 needs the C++ runtime" >&2
  status=1
fi
if [ "${2:-ON}" = ON ] && nm -D --defined-only "$1" | awk '{ print $3 }' | grep -qx qsort; then
  echo "error: $1 exports qsort" >&2
  status=1
fi
exit $status
