#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# debian13_test.sh WORK_DIR
#   Makes a pristine Debian 13 (trixie) root in WORK_DIR/root with
#   debootstrap, from the archive address the machine's own apt sources
#   use; installs in it, through scripts/lib/setup.sh, only what Debian 13's
#   own packages provide; and there configures a g++ build with the
#   distribution's build flags as debhelper passes them and warnings as
#   errors (configure_distribution_build), builds, and runs the suite twice:
#   with libwebp linked statically and shared. The slow, interop and package tiers are left to the
#   machine's own run (they need a browser, or make clean roots of their
#   own). The fault tier runs in the static build only, whose tables and
#   preloaded allocators run the shared-libwebp tool as well, and without
#   the largest sweeps (LARGEST_SWEEPS in scripts/lib/setup.sh): the
#   machine's own run takes the same libwebp release through them. WORK_DIR is emptied first and removed at the end unless
#   KEEP_SCRATCH is set. Needs root and a Debian host; exits 77 (skipped)
#   otherwise, and on Debian 13 itself, where the suite runs directly.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
root=$work/root

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: making a Debian 13 root needs root"
  exit 77
fi
# shellcheck source=scripts/lib/setup.sh
source "$source_dir/scripts/lib/setup.sh"
release=$(debian_release)
if [ "$release" = trixie ]; then
  echo "SKIP: this is Debian 13 already, where the suite itself runs"
  exit 77
fi
archive=$(archive_of "$release") || {
  echo "SKIP: no Debian source in /etc/apt to take the archive address from"
  exit 77
}
command -v debootstrap >/dev/null || fail "no debootstrap (the set-up of ./scripts/test installs it)"

# What is mounted in the root, unmounted again on every exit, innermost
# first; the root is removed only once nothing is mounted in it, and never
# across a file system boundary.
mounted=()
clean_up() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" || umount -l "${mounted[i]}" || true
  done
  if [ -z "${KEEP_SCRATCH:-}" ] && ! grep -qF " $root/" /proc/self/mounts; then
    rm -rf --one-file-system "$work"
  fi
}
trap clean_up EXIT
mount_in_root() {
  mkdir -p "$root/$3"
  mount -t "$1" "$2" "$root/$3"
  mounted+=("$root/$3")
}

grep -qF " $root/" /proc/self/mounts && fail "something is still mounted under $root"
rm -rf --one-file-system "$root"
echo "debootstrap trixie from ${archive%%$'\t'*}"
debootstrap --variant=minbase trixie "$root" "${archive%%$'\t'*}" >"$work/debootstrap.log" 2>&1 ||
  fail "debootstrap: $(tail -n 5 "$work/debootstrap.log")"
# valgrind, strace and the tests read /proc; nothing of the machine's own
# /dev or /sys is bound in.
mount_in_root proc proc proc
mount_in_root tmpfs tmpfs dev/shm
cp /etc/resolv.conf "$root/etc/resolv.conf"
copy() { tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$root/src" -xf -; }
mkdir -p "$root/src"
copy

in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# The packages the build and these labels need, by the set-up's own rules
# (it adds libwebp-dev, from Debian 13 itself): clang for the linker
# fallback's sweep, dpkg-dev for dpkg-buildflags, and the allocators the
# allocator tests preload.
# shellcheck disable=SC2016
in_root bash -c 'cd /src && source scripts/lib/setup.sh &&
  ensure_packages g++ clang cmake make pkg-config libgtest-dev binutils valgrind strace musl-dev dpkg-dev &&
  ensure_available_packages $(allocator_packages)' \
  >"$work/apt.log" 2>&1 || fail "installing the build dependencies: $(tail -n 20 "$work/apt.log")"
in_root dpkg-query -W -f='${Package} ${Version}\n' libwebp-dev g++ clang cmake valgrind

status=0
for static in ON OFF; do
  dir=/build-static-webp-$static
  echo "== Debian 13, libwebp static $static: configure, build, test =="
  # shellcheck disable=SC2016
  if ! in_root bash -c '
      set -e
      cd /src && source scripts/lib/setup.sh
      configure_distribution_build "$1" gcc g++ -DRGBA_TO_WEBP_STATIC_WEBP="$2"
      grep -q "^CMAKE_CXX_FLAGS:STRING=.*-D_FORTIFY_SOURCE=" "$1/CMakeCache.txt" &&
        grep -q "^CMAKE_EXE_LINKER_FLAGS:STRING=.*-z,now" "$1/CMakeCache.txt" ||
        { echo "error: the distribution flags did not reach the configure"; exit 1; }
      cmake --build "$1" -j "$(nproc)"
    ' sh "$dir" "$static" >"$work/build-$static.log" 2>&1; then
    echo "FAIL: the build: $(grep -m 20 -E 'error|Error' "$work/build-$static.log" || tail -n 20 "$work/build-$static.log")"
    status=1
    continue
  fi
  tiers=(-LE 'slow|interop|package' -E "$LARGEST_SWEEPS")
  [ "$static" = ON ] || tiers=(-LE 'slow|interop|package|fault')
  in_root bash -c 'cd "$1" && shift && ctest -j "$(nproc)" "$@" --output-on-failure' sh "$dir" "${tiers[@]}" ||
    status=1
done
[ $status = 0 ] || fail "the Debian 13 build or suite failed (above)"
echo "Debian 13: built with the distribution's flags and -Werror, the suite passed with libwebp static and shared"
