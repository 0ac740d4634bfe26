#!/bin/sh
# needed_libraries.sh EXECUTABLE: fails when the executable needs the C++
# runtime (libstdc++ or libgcc_s), which would add to every run's start-up.
set -eu
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed"
if echo "$needed" | grep -E '^lib(stdc\+\+|gcc_s)\.so' >/dev/null; then
  echo "error: $1 needs the C++ runtime" >&2
  exit 1
fi
