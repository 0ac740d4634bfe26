#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# package_test.sh install BUILD_DIR
#   `cmake --install` puts the tool, its man page and its notices where they
#   belong, the installed tool runs, and the man page renders without a
#   warning.
# package_test.sh deb BUILD_DIR
#   `cpack -G DEB` makes a package that lintian passes, whose dependencies
#   were computed, and whose copyright file carries this project's licence;
#   with libwebp linked statically, also the embedded libwebp's, and its
#   Static-Built-Using names that libwebp; with libwebp shared, it depends
#   on libwebp7 and libwebpmux3. `apt-get install` installs it on a clean
#   system of the Debian release the machine runs (made here with
#   debootstrap) and `apt-get remove` removes it. Needs root; exits 77
#   (skipped) otherwise.
# package_test.sh reproducible BUILD_DIR
#   Two release builds of the same sources, in two directories of different
#   depth, one after the other, under different umasks, give the same
#   executable and the same .deb, byte for byte (diffoscope says where not).
# package_test.sh plain BUILD_DIR
#   A packager's plain configure, build and install works on a clean system
#   of the machine's Debian release with nothing but a compiler, CMake, make, pkg-config and libwebp-dev.
#   Needs root; exits 77 (skipped) otherwise.
# package_test.sh root|unroot BUILD_DIR
#   Makes the clean system that deb and plain install on, once, as a tarball
#   in BUILD_DIR (as root; nothing otherwise), or removes it.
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

# shellcheck source=scripts/lib/setup.sh
source "$source_dir/scripts/lib/setup.sh"
# The running release, and the options that make apt take libwebp from the
# suite the set-up takes it from.
release=$(debian_release)
webp_from=()
libwebp_suite=$(webp_suite "$release") || libwebp_suite=
[ -z "$libwebp_suite" ] || webp_from=(-t "$libwebp_suite")

# A clean system of the running release in $scratch/root, made with
# debootstrap from the archive the machine's own sources use, with the suite
# libwebp comes from added and apt's lists fetched; in_root runs a command
# in it. Unpacked from $clean_root when a `root` step has left one there (as
# CTest's fixture does, once for all the steps of a run), made here
# otherwise.
root_dir=
clean_root=$build/package-clean-root.tar
bootstrap_root() {
  local archive
  webp_suite "$release" >/dev/null || fail "no clean root for this system: $(unsupported_release 2>&1)"
  archive=$(archive_of "$release") || fail "no Debian $release source in /etc/apt"
  debootstrap --variant=minbase "$release" "$root_dir" "${archive%%$'\t'*}" >"$scratch/debootstrap.log" 2>&1 ||
    fail "debootstrap: $(tail -n 5 "$scratch/debootstrap.log")"
  if [ "$libwebp_suite" = bookworm-backports ]; then
    write_backports_source "$root_dir/etc/apt/sources.list.d/bookworm-backports.sources"
  fi
  in_root apt-get update -q >"$scratch/apt.log" 2>&1 || fail "apt-get update: $(tail -n 10 "$scratch/apt.log")"
}
make_clean_root() {
  root_dir=$scratch/root
  if [ -f "$clean_root" ]; then
    mkdir "$root_dir"
    tar -C "$root_dir" --numeric-owner -xpf "$clean_root" || fail "unpacking $clean_root"
  else
    bootstrap_root
  fi
}
in_root() { chroot "$root_dir" env DEBIAN_FRONTEND=noninteractive "$@"; }

# copy_sources DIR [TAR_OPTION...]: the source tree as it is, without any
# build tree, into DIR.
copy_sources() {
  local dir=$1
  shift
  mkdir -p "$dir"
  tar -C "$source_dir" --exclude='./build*' "$@" -cf - . | tar -C "$dir" -xf -
}

case $mode in
  install)
    prefix=$scratch/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
    [ -x "$prefix/bin/rgba_to_webp" ] || fail "no $prefix/bin/rgba_to_webp"
    page=$prefix/share/man/man1/rgba_to_webp.1.gz
    [ -f "$page" ] || fail "no $page"
    docs=$prefix/share/doc/rgba-to-webp
    [ -f "$docs/copyright" ] && [ -f "$docs/changelog.gz" ] || fail "no copyright and changelog.gz in $docs"
    converts "$scratch" "$prefix/bin/rgba_to_webp" || fail "the installed tool does not convert"

    warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 2>&1)
    [ -z "$warnings" ] || fail "groff -ww warns: $warnings"
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" 2>"$scratch/man.err")
    [ ! -s "$scratch/man.err" ] || fail "man -l warns: $(cat "$scratch/man.err")"
    for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "PIXEL LAYOUT" "EXIT STATUS" EXAMPLES "SEE ALSO"; do
      grep -q "^$heading\$" <<<"$rendered" || fail "the man page has no $heading section"
    done
    statuses=$("$source_dir/tests/exit_statuses_listed.sh" list "$source_dir")
    [ -n "$statuses" ] || fail "no exit statuses in the sources"
    for status in $statuses; do
      grep -qE "^ +$status( |$)" <<<"$rendered" || fail "the man page does not list exit status $status"
    done
    grep -q 'cwebp(1)' <<<"$rendered" && grep -q 'webpmux(1)' <<<"$rendered" ||
      fail "the man page does not refer to cwebp(1) and webpmux(1)"
    echo "installed to $prefix: bin/rgba_to_webp converts, the man page renders cleanly, the notices are there"
    ;;

  deb)
    if [ "$(id -u)" != 0 ]; then
      echo "SKIP: installing a package on a clean system needs root"
      exit 77
    fi
    (cd "$build" && cpack -G DEB -B "$scratch/deb" >"$scratch/cpack.log" 2>&1) || fail "cpack: $(tail -n 10 "$scratch/cpack.log")"
    deb=$(echo "$scratch"/deb/*.deb)
    [ -f "$deb" ] || fail "cpack made no .deb"
    # -I: an override this lintian does not need is reported at level info.
    lintian --allow-root -I --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
      fail "lintian: $(cat "$scratch/lintian.log")"
    ! grep -E 'unused-override|mismatched-override' "$scratch/lintian.log" ||
      fail "lintian: an override it does not need: $(cat "$scratch/lintian.log")"
    echo "lintian: no errors or warnings, no needless overrides"
    dpkg-deb -x "$deb" "$scratch/contents"
    copyright=$scratch/contents/usr/share/doc/rgba-to-webp/copyright
    [ -f "$copyright" ] || fail "the package has no copyright file"
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' "$copyright" ||
      fail "the copyright file is not in Debian's format"
    grep -q '^Copyright: .*the rgba_to_webp authors' "$copyright" || fail "no notice of this project"
    static=$(dpkg-deb -f "$deb" Static-Built-Using)
    needed=$(readelf -d "$build/rgba_to_webp" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if grep -q '^libwebp' <<<"$needed"; then
      # Nothing of libwebp is in the package: its notice comes with libwebp7.
      ! grep -q 'Google' "$copyright" || fail "a notice of a libwebp the executable does not embed"
      [ "$(grep -c 'Redistributions in binary form must reproduce' "$copyright")" = 1 ] ||
        fail "the copyright file does not carry exactly this project's licence text"
      [ -z "$static" ] || fail "Static-Built-Using: '$static' in a package that links libwebp shared"
      [ ! -e "$scratch/contents/usr/share/lintian" ] || fail "a lintian override in a package without Static-Built-Using"
    else
      grep -q '^Copyright: .*Google Inc\.' "$copyright" || fail "no notice of the embedded libwebp"
      [ "$(grep -c 'Redistributions in binary form must reproduce' "$copyright")" = 2 ] ||
        fail "the copyright file does not carry both licence texts"
      grep -q 'Additional IP Rights Grant (Patents)' "$copyright" || fail "no libwebp patent grant"
      # The source package of the archives the executable was linked from.
      archive=$(grep '^RGBA_TO_WEBP_webp_ARCHIVE:' "$build/CMakeCache.txt" | cut -d= -f2)
      # "PACKAGE:ARCH: PATH": the owner with its architecture, whatever
      # architectures libwebp-dev is installed for.
      owner=$(dpkg-query -S "$archive" | sed 's/: .*//')
      want=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$owner")
      [ "$static" = "$want" ] || fail "Static-Built-Using: '$static', want '$want'"
      echo "Static-Built-Using: $static"
    fi
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "$(basename "$deb"): Depends: $depends"
    # dpkg-shlibdeps writes versioned dependencies on every shared library
    # the executable needs: libc6 always, libwebp only when linked shared.
    grep -q 'libc6 (>=' <<<"$depends" || fail "the dependencies were not computed: $depends"
    if grep -q '^libwebp' <<<"$needed"; then
      for library in libwebp7 libwebpmux3; do
        grep -q "$library (>=" <<<"$depends" || fail "no computed dependency on $library: $depends"
      done
      suite=("${webp_from[@]}")
    else
      ! grep -q 'libwebp' <<<"$depends" || fail "a dependency on a libwebp the tool does not load: $depends"
      suite=()
    fi

    architecture=$(dpkg-deb -f "$deb" Architecture)
    if [ "$architecture" != "$(dpkg --print-architecture)" ]; then
      echo "SKIP: the rest installs the package on a clean system of this machine, which is not $architecture"
      exit 77
    fi
    make_clean_root
    cp "$deb" "$root_dir/tmp/"
    in_root apt-get install -y -q "${suite[@]}" "/tmp/$(basename "$deb")" >"$scratch/apt.log" 2>&1 ||
      fail "apt-get install: $(tail -n 10 "$scratch/apt.log")"
    converts "$root_dir/tmp" in_root rgba_to_webp || fail "the packaged tool does not convert"
    [ -f "$root_dir/usr/share/man/man1/rgba_to_webp.1.gz" ] || fail "the package installed no man page"
    in_root apt-get remove -y -q rgba-to-webp >"$scratch/apt.log" 2>&1 || fail "apt-get remove: $(tail -n 10 "$scratch/apt.log")"
    [ ! -e "$root_dir/usr/bin/rgba_to_webp" ] || fail "apt-get remove left /usr/bin/rgba_to_webp"
    [ ! -e "$root_dir/usr/share/man/man1/rgba_to_webp.1.gz" ] || fail "apt-get remove left the man page"
    [ ! -e "$root_dir/usr/share/doc/rgba-to-webp" ] || fail "apt-get remove left the documentation"
    echo "installed on a clean Debian $release with apt-get, converted, removed"
    ;;

  reproducible)
    build_release() {
      cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DBUILD_TESTING=OFF >"$2.log" 2>&1 &&
        cmake --build "$2" -j "$(nproc)" >>"$2.log" 2>&1 &&
        (cd "$2" && cpack -G DEB -B "$2/deb" >>"$2.log" 2>&1) || fail "the build in $2: $(tail -n 20 "$2.log")"
    }
    # History included: SOURCE_DATE_EPOCH comes from the last commit.
    copy_sources "$scratch/a/src"
    copy_sources "$scratch/second/tree/src"
    (umask 022 && build_release "$scratch/a/src" "$scratch/a/build")
    sleep 2
    (umask 002 && build_release "$scratch/second/tree/src" "$scratch/second/tree/out")
    first=$scratch/a/build
    second=$scratch/second/tree/out
    status=0
    package=$(cd "$first" && echo deb/rgba-to-webp_*.deb)
    for file in rgba_to_webp "$package"; do
      if cmp -s "$first/$file" "$second/$file"; then
        echo "$file: identical ($(sha256sum <"$first/$file" | cut -c1-16))"
      else
        echo "$file: the two builds differ"
        if command -v diffoscope >/dev/null 2>&1; then
          diffoscope --text - "$first/$file" "$second/$file" | head -n 200 || true
        fi
        status=1
      fi
    done
    [ $status = 0 ] || fail "the builds are not reproducible"
    ;;

  plain)
    if [ "$(id -u)" != 0 ]; then
      echo "SKIP: a clean system to build on needs root"
      exit 77
    fi
    make_clean_root
    in_root apt-get install -y -q --no-install-recommends g++ cmake make pkg-config >"$scratch/apt.log" 2>&1 ||
      fail "apt-get install: $(tail -n 10 "$scratch/apt.log")"
    in_root apt-get install -y -q --no-install-recommends "${webp_from[@]}" libwebp-dev >"$scratch/apt.log" 2>&1 ||
      fail "apt-get install libwebp-dev: $(tail -n 10 "$scratch/apt.log")"
    # As from a release tarball: no history.
    copy_sources "$root_dir/src" --exclude=./.git
    in_root sh -c 'cmake -S /src -B /b -DCMAKE_BUILD_TYPE=Release && cmake --build /b -j "$(nproc)" &&
      cmake --install /b --prefix /tmp/p' >"$scratch/build.log" 2>&1 || fail "plain build: $(tail -n 20 "$scratch/build.log")"
    grep -q 'Tests left out' "$scratch/build.log" || fail "the configure did not say it left the tests out"
    for file in bin/rgba_to_webp share/man/man1/rgba_to_webp.1.gz share/doc/rgba-to-webp/copyright \
      share/doc/rgba-to-webp/changelog.gz; do
      [ -e "$root_dir/tmp/p/$file" ] || fail "the install has no $file"
    done
    converts "$root_dir/tmp" in_root /tmp/p/bin/rgba_to_webp || fail "the tool built there does not convert"
    echo "configured, built and installed with only the build dependencies; the tool converts"
    ;;

  root)
    rm -f "$clean_root"
    if [ "$(id -u)" != 0 ]; then
      echo "no clean root made: debootstrap needs root, and the steps that take one skip"
      exit 0
    fi
    root_dir=$scratch/root
    bootstrap_root
    tar -C "$root_dir" --numeric-owner -cf "$clean_root.part" . && mv "$clean_root.part" "$clean_root" ||
      fail "packing the clean root into $clean_root"
    echo "a clean Debian $release in $clean_root, for the steps that install on one"
    ;;

  unroot)
    rm -f "$clean_root" "$clean_root.part"
    ;;

  *)
    fail "usage: package_test.sh install|deb|reproducible|plain|root|unroot BUILD_DIR"
    ;;
esac
