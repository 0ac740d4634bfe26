# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the scripts in scripts/: installs what the build, the tests and
# the demo need on Debian 12 or 13, and nothing when it is all there already.
# What that is, debian/control says (Build-Depends, with the profiles that
# name who needs what); apt-get build-dep reads it.
#
# libwebp must be at least the version debian/control asks for. Debian 13's
# own is; Debian 12's is older, so there libwebp comes from
# bookworm-backports, added when missing with the archive address that the
# machine's own apt sources already use, and pinned for libwebp's packages
# alone.

# Prints the codename of the running Debian release (VERSION_CODENAME in
# /etc/os-release), or nothing when it is not Debian.
debian_release() {
  (
    # shellcheck disable=SC1091
    . /etc/os-release 2>/dev/null || exit 0
    [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}"
  )
}

# unsupported_release: explains, on stderr, where the set-up works and what
# to install elsewhere.
unsupported_release() {
  local name
  name=$( (. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}") || true)
  echo "error: the set-up knows Debian 12 (bookworm) and Debian 13 (trixie), not ${name:-this system}; nothing was installed." >&2
  echo "  Install by hand what debian/control's Build-Depends name (libwebp with its headers and" >&2
  echo "  static libraries at the version given there, or later); then build with" >&2
  echo "  cmake -S . -B build && cmake --build build, and test with (cd build && ctest)." >&2
}

# archive_of SUITE: prints the address of the first archive the machine's
# apt sources take SUITE from (after an apt-get update: apt answers from its
# lists), whatever the sources' format.
archive_of() {
  apt-get indextargets --format '$(SITE)' "Release: $1" 2>/dev/null | head -n 1 | grep .
}

has_suite() { archive_of "$1" >/dev/null; }

# Runs a command as root: directly, through sudo, or not at all (printing
# what to run instead).
as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "error: root is needed to install packages; run as root:" >&2
    echo "  $*" >&2
    return 1
  fi
}

# write_backports_source FILE: writes a deb822 source for bookworm-backports
# on the archive of the machine's own bookworm source.
write_backports_source() {
  local uri
  uri=$(archive_of bookworm) || {
    echo "error: no Debian bookworm source found in /etc/apt to take the archive address from" >&2
    return 1
  }
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\n' "$uri" | as_root tee "$1" >/dev/null
}

# package_installed NAME[:ARCH]: whether the package is installed for ARCH,
# by default this machine's architecture (or for all). dpkg lists a package
# installed for several architectures (Multi-Arch: same, as libwebp-dev) once
# for each.
package_installed() {
  local name=${1%%:*} arch
  arch=$(dpkg --print-architecture)
  case $1 in
    *:*) arch=${1#*:} ;;
  esac
  # The answer whole before it is searched: a grep -q that stops at the
  # first match could end dpkg-query with SIGPIPE, which pipefail reports.
  local answer
  answer=$(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$name" 2>/dev/null) || true
  grep -qE "^($arch|all) installed\$" <<<"$answer"
}

# The pin that makes apt take libwebp's packages, and only those, from
# bookworm-backports.
LIBWEBP_PIN='Package: src:libwebp:any
Pin: release n=bookworm-backports
Pin-Priority: 500'

# use_backports_libwebp: on Debian 12, adds bookworm-backports (when missing,
# and then updates apt's lists again) and the pin; nothing elsewhere.
use_backports_libwebp() {
  [ "$(debian_release)" = bookworm ] || return 0
  if ! has_suite bookworm-backports; then
    write_backports_source /etc/apt/sources.list.d/bookworm-backports.sources || return 1
    as_root apt-get update -q || return 1
  fi
  local pin=/etc/apt/preferences.d/rgba-to-webp-libwebp
  [ "$(cat "$pin" 2>/dev/null)" = "$LIBWEBP_PIN" ] || echo "$LIBWEBP_PIN" | as_root tee "$pin" >/dev/null
}

# known_release: whether the set-up knows this system; explains otherwise.
known_release() {
  case $(debian_release) in
    bookworm | trixie) return 0 ;;
    *) unsupported_release; return 1 ;;
  esac
}

# apt_install COMMAND...: runs an apt-get command as root, non-interactive,
# after one update; without root, prints it instead and fails.
apt_install() {
  if [ "$(id -u)" != 0 ] && ! command -v sudo >/dev/null 2>&1; then
    echo "error: packages are missing and installing them needs root; as root, run this command again, or:" >&2
    [ "$(debian_release)" != bookworm ] ||
      echo "  (add bookworm-backports to apt, pinned for src:libwebp: scripts/lib/setup.sh, LIBWEBP_PIN)" >&2
    echo "  apt-get update && apt-get $*" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q || return 1
  use_backports_libwebp || return 1
  as_root apt-get -y -q --no-install-recommends "$@"
}

# install_build_deps [PROFILE,...]: installs debian/control's Build-Depends
# for these build profiles (none: the package build with its tests), where
# any is missing.
install_build_deps() {
  local source_dir profiles=()
  source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  [ $# -eq 0 ] || profiles=(-P "$1")
  known_release || return 1
  (cd "$source_dir" && dpkg-checkbuilddeps "${profiles[@]}" 2>/dev/null) && return 0
  apt_install build-dep "${profiles[@]}" "$source_dir"
}

# install_devel_deps: what ./scripts/test and the other scripts need.
install_devel_deps() {
  install_build_deps pkg.rgba-to-webp.devel
}

# ensure_packages PACKAGE...: installs those of the named packages that are
# missing.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] || { known_release && apt_install install "${missing[@]}"; }
}
