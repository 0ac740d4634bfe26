#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# builds_without_glibc.sh CXX SOURCE_DIR WEBP_INCLUDE_DIR: compiles the entry
# point (syntax only) against a C library that is not glibc and has no
# <malloc.h>, as on macOS: musl's headers (Debian's musl-dev) less that one,
# with libstdc++'s. Exits 77 (skipped) without musl-dev.
set -eu
cxx=$1
source_dir=$2
webp_include=$3
musl=/usr/include/$("$cxx" -print-multiarch | sed 's/-gnu$/-musl/')
[ -r "$musl/stdio.h" ] || { echo "no musl headers at $musl; install musl-dev"; exit 77; }
version=$("$cxx" -dumpversion)
multiarch=$("$cxx" -print-multiarch)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$musl" "$work/include"
rm -f "$work/include/malloc.h"
ln -s "$webp_include/webp" "$work/include/webp"
# libstdc++'s configuration asks glibc's version macro, which musl lacks.
"$cxx" -std=c++17 -fsyntax-only -nostdinc '-D__GLIBC_PREREQ(major,minor)=0' \
  -isystem "/usr/include/c++/$version" -isystem "/usr/include/$multiarch/c++/$version" \
  -isystem "$("$cxx" -print-file-name=include)" -isystem "$work/include" \
  -I "$source_dir/src/cli" -I "$source_dir/src/webp" "$source_dir/src/cli/main.cpp"
echo "main.cpp compiles without glibc"
