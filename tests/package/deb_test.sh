#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# deb_test.sh DEB BUILDINFO [shared]
#   Fails unless the .deb that sbuild made carries debian/copyright as its
#   copyright, and its Static-Built-Using names the libwebp-dev the build
#   installed (BUILDINFO) with no libwebp in Depends; or, "shared" (libwebp
#   linked as shared libraries), no Static-Built-Using and Depends on
#   libwebp7 and libwebpmux3; and that hardening-check finds the tool a PIE
#   with stack protection, read-only relocations and immediate binding (full
#   RELRO), as debian/rules' hardening=+all builds it, which Debian 12's
#   lintian does not fail on. scripts/package runs it on every build.
set -euo pipefail
deb=$1 buildinfo=$2 link=${3:-static}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
fail() {
  echo "FAIL: $deb: $*" >&2
  exit 1
}
contents=$(mktemp -d)
trap 'rm -rf "$contents"' EXIT
dpkg-deb -x "$deb" "$contents"
cmp -s "$source_dir/debian/copyright" "$contents/usr/share/doc/rgba-to-webp/copyright" ||
  fail "the copyright is not debian/copyright"
# (From readelf, for any architecture.) The four properties are read from
# its report rather than its status, which also counts what depends on the
# release and on how libwebp is linked: Fortify Source, control flow
# protection, and (Debian 13's) AArch64's branch protection, asked of
# every architecture.
hardening=$(hardening-check "$contents/usr/bin/rgba_to_webp" 2>&1 || true)
for property in 'Position Independent Executable' 'Stack protected' 'Read-only relocations' 'Immediate binding'; do
  grep -qx " $property: yes" <<<"$hardening" || fail "hardening-check: $property is not yes: $hardening"
done
webp=$(sed -nE 's/^ *libwebp-dev(:[a-z0-9]+)? \(= (.*)\),?$/\2/p' "$buildinfo" | sort -u)
static=$(dpkg-deb -f "$deb" Static-Built-Using)
depends=$(dpkg-deb -f "$deb" Depends)
if [ "$link" = shared ]; then
  [[ -z $static && $depends == *libwebp7* && $depends == *libwebpmux3* ]] ||
    fail "libwebp shared, but Static-Built-Using: '$static', Depends: $depends"
else
  [[ $static == "libwebp (= $webp)" && $depends != *libwebp* ]] ||
    fail "Static-Built-Using: '$static' (the build's libwebp-dev: '$webp'), Depends: $depends"
fi
echo "  $(basename "$deb"): Depends: $depends${static:+; Static-Built-Using: $static}; PIE, stack protector, full RELRO"
