# shellcheck shell=bash
# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the scripts in scripts/: installs, with apt-get build-dep, what
# debian/control's Build-Depends name (its profiles say who needs what), and
# nothing when it is all there. Debian 12's libwebp is older than the one
# they ask for, so there it comes from bookworm-backports.

# The Debian releases the project supports, by codename, oldest first.
DEBIAN_RELEASES=(bookworm trixie)

# Prints the codename of the running Debian release, or nothing elsewhere.
# shellcheck disable=SC1091
debian_release() { (. /etc/os-release 2>/dev/null || exit 0; [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}"); }

# archive_of SUITE: prints the address of the first archive the machine's
# apt sources take SUITE from (apt answers from its lists, so after an
# update), whatever the sources' format.
archive_of() {
  apt-get indextargets --format '$(SITE)' "Release: $1" 2>/dev/null | head -n 1 | grep .
}

# Runs a command as root: directly, or through sudo.
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# refuse_nocheck: fails, saying why, when the caller's DEB_BUILD_OPTIONS
# ask for no tests (nocheck): the package builds would then test nothing.
refuse_nocheck() {
  local options=${DEB_BUILD_OPTIONS:-}
  [[ " ${options//,/ } " != *[[:space:]]nocheck[[:space:]]* ]] && return 0
  echo "error: DEB_BUILD_OPTIONS='$DEB_BUILD_OPTIONS' holds nocheck, which would build the package without" >&2
  echo "  its tests; run again without it (e.g. env -u DEB_BUILD_OPTIONS $0)" >&2
  return 1
}

# The pin that takes libwebp's packages, and only those, from backports.
LIBWEBP_PIN='Package: src:libwebp:any
Pin: release n=bookworm-backports
Pin-Priority: 500'

# use_backports_libwebp: on Debian 12, adds bookworm-backports when missing,
# from the archive the machine's apt sources use (and updates apt's lists
# again), and the pin; nothing elsewhere.
use_backports_libwebp() {
  [ "$(debian_release)" = bookworm ] || return 0
  if ! archive_of bookworm-backports >/dev/null; then
    local uri
    uri=$(archive_of bookworm) || { echo "error: no Debian bookworm source in /etc/apt" >&2; return 1; }
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\n' "$uri" |
      as_root tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
    as_root apt-get update -q || return 1
  fi
  local pin=/etc/apt/preferences.d/rgba-to-webp-libwebp
  [ "$(cat "$pin" 2>/dev/null)" = "$LIBWEBP_PIN" ] || echo "$LIBWEBP_PIN" | as_root tee "$pin" >/dev/null
}

# install_build_deps [PROFILE,...]: installs debian/control's Build-Depends
# for these build profiles (none: the package build with its tests) where
# any is missing. Elsewhere than on DEBIAN_RELEASES, or without root or sudo,
# it installs nothing and says what to do.
install_build_deps() {
  local source_dir profile_options=() releases="${DEBIAN_RELEASES[*]}"
  source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  [ $# -eq 0 ] || profile_options=(-P "$1")
  (cd "$source_dir" && dpkg-checkbuilddeps "${profile_options[@]}" 2>/dev/null) && return 0
  if [[ " $releases " != *" $(debian_release) "* ]] || { [ "$(id -u)" != 0 ] && ! command -v sudo >/dev/null; }; then
    echo "error: packages are missing. As root on Debian ${releases// / or }, run this again; elsewhere, install what" >&2
    echo "  debian/control's Build-Depends name (libwebp at the version given there, with its static libraries)." >&2
    return 1
  fi
  # (Given to apt-get itself: sudo drops the caller's environment.)
  as_root apt-get update -q && use_backports_libwebp &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q --no-install-recommends \
      "${profile_options[@]}" "$source_dir"
}

# install_demo_deps: what ./scripts/demo needs, the build's packages and the
# sample's profile.
install_demo_deps() {
  install_build_deps nocheck,pkg.rgba-to-webp.demo
}

# install_devel_deps: what ./scripts/test and the other scripts need.
install_devel_deps() {
  install_build_deps pkg.rgba-to-webp.devel
}

# cmake_cache_value BUILD_DIR NAME: prints NAME's value in that build's CMake
# cache; fails when it has none.
cmake_cache_value() {
  cmake -N -LA "$1" 2>/dev/null | sed -n "s/^$2:[A-Z]*=//p" | grep . ||
    { echo "error: $1 is no CMake build with $2" >&2; return 1; }
}
