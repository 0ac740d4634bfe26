#!/usr/bin/env bash
# package_test.sh install BUILD_DIR
#   `cmake --install` puts the tool and its man page where they belong, the
#   installed tool runs, and the man page renders without a warning.
# package_test.sh deb BUILD_DIR
#   `cpack -G DEB` makes a package whose dependencies were computed, which
#   `apt-get install` installs on a clean Debian 12 (made here with
#   debootstrap) and `apt-get remove` removes. Needs root; exits 77 (skipped)
#   otherwise.
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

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

root_dir=
case $mode in
  install)
    prefix=$scratch/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
    [ -x "$prefix/bin/rgba_to_webp" ] || fail "no $prefix/bin/rgba_to_webp"
    page=$prefix/share/man/man1/rgba_to_webp.1
    [ -f "$page" ] || fail "no $page"
    converts "$scratch" "$prefix/bin/rgba_to_webp" || fail "the installed tool does not convert"

    warnings=$(LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff -ww warns: $warnings"
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" 2>"$scratch/man.err")
    [ ! -s "$scratch/man.err" ] || fail "man -l warns: $(cat "$scratch/man.err")"
    for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "PIXEL LAYOUT" "EXIT STATUS" EXAMPLES "SEE ALSO"; do
      grep -q "^$heading\$" <<<"$rendered" || fail "the man page has no $heading section"
    done
    for status in 0 2 3 4 5 6; do
      grep -qE "^ +$status( |$)" <<<"$rendered" || fail "the man page does not list exit status $status"
    done
    grep -q 'cwebp(1)' <<<"$rendered" && grep -q 'webpmux(1)' <<<"$rendered" ||
      fail "the man page does not refer to cwebp(1) and webpmux(1)"
    echo "installed to $prefix: bin/rgba_to_webp converts, share/man/man1/rgba_to_webp.1 renders cleanly"
    ;;

  deb)
    if [ "$(id -u)" != 0 ]; then
      echo "SKIP: installing a package on a clean system needs root"
      exit 77
    fi
    (cd "$build" && cpack -G DEB -B "$scratch/deb" >"$scratch/cpack.log" 2>&1) || fail "cpack: $(tail -n 10 "$scratch/cpack.log")"
    deb=$(echo "$scratch"/deb/*.deb)
    [ -f "$deb" ] || fail "cpack made no .deb"
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "$(basename "$deb"): Depends: $depends"
    # dpkg-shlibdeps writes versioned dependencies on every shared library
    # the executable needs: libc6 always, libwebp only when linked shared.
    grep -q 'libc6 (>=' <<<"$depends" || fail "the dependencies were not computed: $depends"
    needed=$(readelf -d "$build/rgba_to_webp" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if grep -q '^libwebp' <<<"$needed"; then
      grep -q 'libwebp7 (>=' <<<"$depends" || fail "no computed dependency on libwebp7: $depends"
      suite=(-t bookworm-backports)
    else
      ! grep -q 'libwebp' <<<"$depends" || fail "a dependency on a libwebp the tool does not load: $depends"
      suite=()
    fi

    # shellcheck source=scripts/lib/setup.sh
    source "$source_dir/scripts/lib/setup.sh"
    archive=$(bookworm_archive) || fail "no Debian bookworm source in /etc/apt"
    root_dir=$scratch/root
    debootstrap --variant=minbase bookworm "$root_dir" "${archive%%$'\t'*}" >"$scratch/debootstrap.log" 2>&1 ||
      fail "debootstrap: $(tail -n 5 "$scratch/debootstrap.log")"
    write_backports_source "$root_dir/etc/apt/sources.list.d/bookworm-backports.sources"
    cp "$deb" "$root_dir/tmp/"
    in_root() { chroot "$root_dir" env DEBIAN_FRONTEND=noninteractive "$@"; }
    in_root apt-get update -q >"$scratch/apt.log" 2>&1 || fail "apt-get update: $(tail -n 10 "$scratch/apt.log")"
    in_root apt-get install -y -q "${suite[@]}" "/tmp/$(basename "$deb")" >"$scratch/apt.log" 2>&1 ||
      fail "apt-get install: $(tail -n 10 "$scratch/apt.log")"
    converts "$root_dir/tmp" in_root rgba_to_webp || fail "the packaged tool does not convert"
    [ -f "$root_dir/usr/share/man/man1/rgba_to_webp.1" ] || fail "the package installed no man page"
    in_root apt-get remove -y -q rgba-to-webp >"$scratch/apt.log" 2>&1 || fail "apt-get remove: $(tail -n 10 "$scratch/apt.log")"
    [ ! -e "$root_dir/usr/bin/rgba_to_webp" ] || fail "apt-get remove left /usr/bin/rgba_to_webp"
    [ ! -e "$root_dir/usr/share/man/man1/rgba_to_webp.1" ] || fail "apt-get remove left the man page"
    echo "installed on a clean Debian 12 with apt-get, converted, removed"
    ;;

  *)
    fail "usage: package_test.sh install|deb BUILD_DIR"
    ;;
esac
