#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# releases_named.sh SOURCE_DIR: fails unless the Debian releases the README
# names ("Debian 12 (bookworm)") are exactly DEBIAN_RELEASES of
# scripts/lib/setup.sh, and each release debian/rules tests the build
# machine for is one of them.
set -euo pipefail
cd "$1"
# shellcheck source=scripts/lib/setup.sh
source scripts/lib/setup.sh
home=$(printf '%s\n' "${DEBIAN_RELEASES[@]}" | sort)
[ -n "$home" ] || { echo "FAIL: scripts/lib/setup.sh names no release"; exit 1; }
status=0
readme=$(tr -s '\n ' '  ' <README.md | grep -oE 'Debian [0-9]+ \([a-z]+\)' | sed -E 's/.*\((.*)\)/\1/' | sort -u)
if [ "$readme" != "$home" ]; then
  echo "FAIL: README.md names Debian $(paste -sd ' ' <<<"$readme"), scripts/lib/setup.sh supports $(paste -sd ' ' <<<"$home")"
  status=1
fi
rules=$(grep -oE '\([a-z]+,\$\(shell \. /etc/os-release' debian/rules | sed -E 's/^\(([a-z]+),.*/\1/' | sort -u)
for release in $rules; do
  if ! grep -qx "$release" <<<"$home"; then
    echo "FAIL: debian/rules tests for $release, which scripts/lib/setup.sh does not support"
    status=1
  fi
done
[ $status = 0 ] && echo "releases: $(paste -sd ' ' <<<"$home"), as README.md names them; debian/rules tests for ${rules:-none}"
exit $status
