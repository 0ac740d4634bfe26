# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the scripts in scripts/: installs what the build, the tests and
# the scripts need on Debian 12 or 13, and nothing when it is all there
# already. What that is, debian/control's Build-Depends say (its profiles
# name who needs what); apt-get build-dep reads them.
#
# libwebp must be at least the version debian/control asks for. Debian 13's
# own is; Debian 12's is older, so there libwebp comes from
# bookworm-backports, added when missing with the archive address that the
# machine's own apt sources already use, and pinned for libwebp alone.

# Prints the codename of the running Debian release, or nothing elsewhere.
debian_release() {
  (
    # shellcheck disable=SC1091
    . /etc/os-release 2>/dev/null || exit 0
    [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}"
  )
}

# archive_of SUITE: prints the address of the first archive the machine's
# apt sources take SUITE from (apt answers from its lists, so after an
# update), whatever the sources' format.
archive_of() {
  apt-get indextargets --format '$(SITE)' "Release: $1" 2>/dev/null | head -n 1 | grep .
}

# Runs a command as root: directly, or through sudo.
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# The pin that makes apt take libwebp's packages, and only those, from
# bookworm-backports.
LIBWEBP_PIN='Package: src:libwebp:any
Pin: release n=bookworm-backports
Pin-Priority: 500'

# use_backports_libwebp: on Debian 12, adds bookworm-backports when missing
# (and updates apt's lists again) and the pin; nothing elsewhere.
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
# any is missing. Elsewhere than Debian 12 and 13, or without root or sudo,
# it installs nothing and says what to do.
install_build_deps() {
  local source_dir profiles=()
  source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  [ $# -eq 0 ] || profiles=(-P "$1")
  (cd "$source_dir" && dpkg-checkbuilddeps "${profiles[@]}" 2>/dev/null) && return 0
  case $(debian_release) in
    bookworm | trixie) ;;
    *)
      echo "error: the set-up knows Debian 12 (bookworm) and Debian 13 (trixie) only; nothing was installed." >&2
      echo "  Install what debian/control's Build-Depends name (libwebp with its static libraries, at" >&2
      echo "  the version given there); then cmake -S . -B build && cmake --build build && (cd build && ctest)." >&2
      return 1
      ;;
  esac
  if [ "$(id -u)" != 0 ] && ! command -v sudo >/dev/null 2>&1; then
    echo "error: packages are missing and installing them needs root; as root, run this command again, or:" >&2
    [ "$(debian_release)" != bookworm ] || echo "  (add bookworm-backports to apt, pinned: LIBWEBP_PIN in scripts/lib/setup.sh)" >&2
    echo "  apt-get update && apt-get build-dep ${profiles[*]} $source_dir" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q && use_backports_libwebp &&
    as_root apt-get build-dep -y -q --no-install-recommends "${profiles[@]}" "$source_dir"
}

# install_devel_deps: what ./scripts/test and the other scripts need.
install_devel_deps() {
  install_build_deps pkg.rgba-to-webp.devel
}
