# SPDX-License-Identifier: BSD-3-Clause
# Sourced after setup.sh: the one place the project's clean Debian roots are
# made, by mmdebstrap, and cached between runs.

# root_tarball SUITE [PACKAGE...]: prints the path of a tarball of a clean
# Debian SUITE root for this machine's architecture (mmdebstrap's buildd
# variant, plus the named packages), from the archive the machine's own apt
# sources use, with libwebp pinned to bookworm-backports on bookworm. It is
# kept in RGBA_TO_WEBP_ROOTS (/var/cache/rgba-to-webp/roots by default) and
# made again when older than a week. The security suite is left out: it
# serves no s390x, and a root must resolve the same for every architecture.
# Needs root; fails, saying why, otherwise.
root_tarball() {
  local suite=$1 release archive uri cache name tarball
  shift
  [ "$(id -u)" = 0 ] || { echo "error: making a Debian root needs root" >&2; return 1; }
  release=$(debian_release)
  archive=$(archive_of "$release") || { echo "error: no Debian $release source in /etc/apt" >&2; return 1; }
  uri=${archive%%$'\t'*}
  cache=${RGBA_TO_WEBP_ROOTS:-/var/cache/rgba-to-webp/roots}
  name=$suite-$(dpkg --print-architecture)
  [ $# -eq 0 ] || name=$name-$(printf '%s\n' "$@" | sort -u | md5sum | cut -c1-12)
  tarball=$cache/$name.tar
  if [ -f "$tarball" ] && [ -z "$(find "$tarball" -mtime +7)" ]; then
    echo "$tarball"
    return 0
  fi
  ensure_packages mmdebstrap debian-archive-keyring >&2 || return 1
  mkdir -p "$cache"
  # (The name must end in .tar: mmdebstrap picks the format by it.)
  local sources=("deb $uri $suite main") hooks=()
  if [ "$suite" = bookworm ]; then
    sources+=("deb $uri bookworm-backports main")
    hooks+=(--setup-hook='printf "Package: src:libwebp:any\nPin: release n=bookworm-backports\nPin-Priority: 500\n" >"$1/etc/apt/preferences.d/libwebp"')
  fi
  local include=()
  [ $# -eq 0 ] || include=(--include="$(IFS=,; echo "$*")")
  mmdebstrap --quiet --variant=buildd "${include[@]}" "${hooks[@]}" "$suite" "$cache/new-$name.tar" "${sources[@]}" >&2 ||
    { rm -f "$cache/new-$name.tar"; echo "error: mmdebstrap $suite failed" >&2; return 1; }
  mv -f "$cache/new-$name.tar" "$tarball"
  echo "$tarball"
}

# copy_source_tree DIR: the source tree as git would commit it (tracked and
# untracked files, less what .gitignore names, no history) into DIR.
copy_source_tree() {
  local source_dir
  source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$1"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -C "$1" -xf -
}
