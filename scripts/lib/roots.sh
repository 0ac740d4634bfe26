# shellcheck shell=bash
# SPDX-License-Identifier: BSD-3-Clause
# Sourced after setup.sh: the one maker of the project's clean Debian roots.

# root_tarball SUITE [PACKAGE...]: prints the path of a tarball of a clean
# SUITE root (mmdebstrap's buildd variant, plus the packages named) from
# the machine's archive, libwebp pinned to backports on bookworm, kept in
# RGBA_TO_WEBP_ROOTS (/var/cache/rgba-to-webp/roots for root, else the
# user's ~/.cache/rgba-to-webp/roots, mmdebstrap in its unshare mode) for a
# week.
# No security suite: it serves no s390x, and a root must resolve the same
# for every architecture.
root_tarball() {
  local suite=$1 uri cache name
  shift
  uri=$(archive_of "$(debian_release)") || { echo "error: no Debian source in /etc/apt" >&2; return 1; }
  cache=/var/cache/rgba-to-webp/roots
  [ "$(id -u)" = 0 ] || cache=${XDG_CACHE_HOME:-$HOME/.cache}/rgba-to-webp/roots
  cache=${RGBA_TO_WEBP_ROOTS:-$cache}
  name=$suite-$(dpkg --print-architecture)${1:+-$(printf '%s\n' "$@" | sort -u | md5sum | cut -c1-12)}
  if [ ! -f "$cache/$name.tar" ] || [ -n "$(find "$cache/$name.tar" -mtime +7)" ]; then
    local sources=("deb $uri $suite main") hooks=()
    if [ "$suite" = bookworm ]; then
      sources+=("deb $uri bookworm-backports main")
      hooks=(--setup-hook="echo '$LIBWEBP_PIN' >\"\$1/etc/apt/preferences.d/libwebp\"")
    fi
    mkdir -p "$cache"
    # (The name ends in .tar: mmdebstrap picks the format by it.)
    mmdebstrap --quiet --variant=buildd ${1:+--include="$(IFS=,; echo "$*")"} "${hooks[@]}" \
      "$suite" "$cache/new-$name.tar" "${sources[@]}" >&2 &&
      mv -f "$cache/new-$name.tar" "$cache/$name.tar" || { rm -f "$cache/new-$name.tar"; return 1; }
  fi
  echo "$cache/$name.tar"
}

# copy_source_tree DIR: the source tree as git would commit it (tracked and
# untracked files, less what .gitignore names; no history) into DIR.
copy_source_tree() {
  mkdir -p "$1"
  (cd "$(dirname "${BASH_SOURCE[0]}")/../.." && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -C "$1" -xf -
}
