#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# package_test.sh install BUILD_DIR
#   `cmake --install` puts the tool, the batch converter, their man pages
#   and the notices where they belong, the installed commands run, and the
#   man pages render without a warning.
# package_test.sh plain BUILD_DIR
#   A packager's plain configure, build and install works on a clean system
#   of the machine's Debian release (scripts/lib/roots.sh) with nothing but
#   a compiler, CMake, make, pkg-config, go-md2man and libwebp-dev. Needs
#   root: runs itself through sudo where that asks no password, else exits
#   77 (skipped).
# (The .deb, its installation, lintian and reproducibility are checked by
# Debian's own tools: scripts/package.)
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap '[ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A 2 x 2 image, lossless with no profile, converted by the given tool;
# the command runs through "$@" so that it can be a chroot.
converts() {
  local dir=$1
  shift
  printf '\001\002\003\377\004\005\006\377\007\010\011\377\012\013\014\000' >"$dir/p.rgba"
  "$@" 2 2 100 "${dir#"$root_dir"}/p.rgba" /dev/null "${dir#"$root_dir"}/p.webp" &&
    [ "$(head -c 4 "$dir/p.webp")" = RIFF ]
}
# render PAGE HEADING...: PAGE is there, groff and man render it without a
# warning, with each HEADING; sets rendered to man's text.
render() {
  local page=$1 warnings heading
  shift
  [ -f "$page" ] || fail "no $page"
  warnings=$(LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff -ww warns of $page: $warnings"
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" 2>"$scratch/man.err")
  [ ! -s "$scratch/man.err" ] || fail "man -l warns of $page: $(cat "$scratch/man.err")"
  for heading; do
    grep -q "^$heading\$" <<<"$rendered" || fail "$page has no $heading section"
  done
}
root_dir=
in_root() { chroot "$root_dir" env DEBIAN_FRONTEND=noninteractive "$@"; }

case $mode in
  install)
    prefix=$scratch/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
    [ -x "$prefix/bin/rgba_to_webp" ] || fail "no $prefix/bin/rgba_to_webp"
    cmp -s "$source_dir/debian/copyright" "$prefix/share/doc/rgba-to-webp/copyright" ||
      fail "no debian/copyright in $prefix/share/doc/rgba-to-webp"
    converts "$scratch" "$prefix/bin/rgba_to_webp" || fail "the installed tool does not convert"

    render "$prefix/share/man/man1/rgba_to_webp.1" NAME SYNOPSIS DESCRIPTION OPTIONS "PIXEL LAYOUT" "EXIT STATUS" \
      EXAMPLES "SEE ALSO"
    statuses=$("$source_dir/tests/exit_statuses_listed.sh" list "$source_dir")
    [ -n "$statuses" ] || fail "no exit statuses in the sources"
    for status in $statuses; do
      grep -qE "^ +$status( |$)" <<<"$rendered" || fail "the man page does not list exit status $status"
    done
    grep -q 'cwebp(1)' <<<"$rendered" && grep -q 'webpmux(1)' <<<"$rendered" ||
      fail "the man page does not refer to cwebp(1) and webpmux(1)"
    # The batch converter, its page, and a batch through the installed tool.
    [ -x "$prefix/bin/rgba_to_webp_batch" ] || fail "no $prefix/bin/rgba_to_webp_batch"
    render "$prefix/share/man/man1/rgba_to_webp_batch.1" NAME SYNOPSIS DESCRIPTION OPTIONS "OUTPUT FILES" REPORT \
      "EXIT STATUS" EXAMPLES "SEE ALSO"
    mkdir "$scratch/batch"
    cp "$scratch/p.rgba" "$scratch/batch/"
    (cd "$scratch" && PATH=$prefix/bin:$PATH rgba_to_webp_batch 2 2 100 /dev/null batch) ||
      fail "the installed rgba_to_webp_batch does not convert"
    [ "$(head -c 4 "$scratch/batch/p.webp")" = RIFF ] || fail "rgba_to_webp_batch wrote no batch/p.webp"
    echo "installed to $prefix: bin/rgba_to_webp and bin/rgba_to_webp_batch convert, the man pages render cleanly, the notices are there"
    ;;

  plain)
    if [ "$(id -u)" != 0 ]; then
      sudo -n true 2>/dev/null || { echo "SKIP: a clean system to build on needs root (or sudo without a password)"; exit 77; }
      rm -rf "$scratch" && exec sudo -n "$0" "$@"
    fi
    # shellcheck source=scripts/lib/setup.sh
    source "$source_dir/scripts/lib/setup.sh"
    # shellcheck source=scripts/lib/roots.sh
    source "$source_dir/scripts/lib/roots.sh"
    tarball=$(root_tarball "$(debian_release)") || fail "no clean root"
    root_dir=$scratch/root
    mkdir "$root_dir"
    tar -C "$root_dir" --numeric-owner -xpf "$tarball" || fail "unpacking $tarball"
    in_root sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends g++ cmake make pkg-config go-md2man libwebp-dev' \
      >"$scratch/apt.log" 2>&1 || fail "apt-get install: $(tail -n 10 "$scratch/apt.log")"
    # As from a release tarball: what git would commit, without history.
    copy_source_tree "$root_dir/src"
    in_root sh -c 'cmake -S /src -B /b -DCMAKE_BUILD_TYPE=Release && cmake --build /b -j "$(nproc)" &&
      cmake --install /b --prefix /tmp/p' >"$scratch/build.log" 2>&1 || fail "plain build: $(tail -n 20 "$scratch/build.log")"
    grep -q 'Tests left out' "$scratch/build.log" || fail "the configure did not say it left the tests out"
    for file in bin/rgba_to_webp share/man/man1/rgba_to_webp.1 share/doc/rgba-to-webp/copyright; do
      [ -e "$root_dir/tmp/p/$file" ] || fail "the install has no $file"
    done
    converts "$root_dir/tmp" in_root /tmp/p/bin/rgba_to_webp || fail "the tool built there does not convert"
    echo "configured, built and installed with only the build dependencies; the tool converts"
    ;;

  *)
    fail "usage: package_test.sh install|plain BUILD_DIR"
    ;;
esac
