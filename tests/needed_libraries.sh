#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# needed_libraries.sh EXECUTABLE [STATIC_WEBP]: fails when the executable
# needs the C++ runtime (libstdc++ or libgcc_s), which would add to every
# run's start-up, or, with libwebp linked statically (STATIC_WEBP ON, the
# default), exports a qsort of its own to the other libraries in the process
# (the sort it gives libwebp is reached by a link-time wrap instead; a build
# with shared libwebp has no other way to reach it).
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
