#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# builds_without_glibc.sh CXX SOURCE_DIR WEBP_INCLUDE_DIR [SYSROOT]: compiles the entry
# point (syntax only) against a C library that is not glibc and has no
# <malloc.h>, as on macOS: musl's headers for the compiler's target (Debian's
# musl-dev, of that architecture in a cross build) less that one, with the
# compiler's own libstdc++ headers. musl's headers are looked for under
# SYSROOT when one is given. Exits 77 (skipped) without them.
set -eu
cxx=$1
source_dir=$2
webp_include=$3
sysroot=${4:-}
multiarch=$("$cxx" -print-multiarch)
# aarch64-linux-gnu is aarch64-linux-musl, arm-linux-gnueabihf arm-linux-musleabihf.
musl=$sysroot/usr/include/$(echo "$multiarch" | sed 's/-gnu/-musl/')
[ -r "$musl/stdio.h" ] || { echo "no musl headers for $multiarch at $musl; install musl-dev for that architecture"; exit 77; }
# libstdc++'s directories, as the compiler searches them: native or cross,
# wherever the toolchain keeps them.
stdcxx=$("$cxx" -xc++ -E -v - </dev/null 2>&1 |
  sed -n '/^#include <...> search starts here:$/,/^End of search list\.$/p' | sed -n 's|^ \(/.*/c++/.*\)$|\1|p')
[ -n "$stdcxx" ] || { echo "FAIL: $cxx names no libstdc++ header directory"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$musl" "$work/include"
rm -f "$work/include/malloc.h"
ln -s "$webp_include/webp" "$work/include/webp"
includes=
for dir in $stdcxx; do
  includes="$includes -isystem $dir"
done
# libstdc++'s configuration asks glibc's version macro, which musl lacks.
# shellcheck disable=SC2086
"$cxx" -std=c++17 -fsyntax-only -nostdinc '-D__GLIBC_PREREQ(major,minor)=0' $includes \
  -isystem "$("$cxx" -print-file-name=include)" -isystem "$work/include" \
  -I "$source_dir/src/cli" -I "$source_dir/src/webp" "$source_dir/src/cli/main.cpp"
echo "main.cpp compiles without glibc for $multiarch"
