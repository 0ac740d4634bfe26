#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# docs_agree.sh SOURCE_DIR: fails unless the documents state the facts that
# have a home elsewhere as that home does: the version (CMakeLists.txt's
# project()) in the man page's header and the changelog's latest entry; the
# oldest libwebp (CMakeLists.txt) in debian/control's build dependency; the
# largest width and height (src/cli/arguments.h) in the README's and the man
# page's argument lists; and Linux's per-call write limit the same in the
# README and the man page, the only places that state it.
set -euo pipefail
cd "$1"
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
version=$(sed -nE 's/^project\(rgba_to_webp VERSION ([0-9.]+) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
grep -qE "^\.TH RGBA_TO_WEBP 1 [0-9-]+ \"rgba_to_webp $version\"" docs/rgba_to_webp.1 ||
  fail "the man page's .TH does not name version $version"
[ "$(sed -nE '1s/^rgba-to-webp \(([^)]*)\).*/\1/p' debian/changelog)" = "$version" ] ||
  fail "the changelog's latest entry is not version $version"

# The oldest libwebp: CMakeLists.txt's minimum, and the package's build
# dependency.
minimum=$(sed -nE 's/^set\(RGBA_TO_WEBP_MIN_WEBP ([0-9.]+)\)$/\1/p' CMakeLists.txt)
grep -qE "^Build-Depends:.* libwebp-dev \(>= $minimum\)," debian/control ||
  fail "debian/control's libwebp-dev is not (>= $minimum), CMakeLists.txt's RGBA_TO_WEBP_MIN_WEBP"

largest=$(sed -nE 's/^constexpr long k_max_dimension = ([0-9]+);$/\1/p' src/cli/arguments.h)
[ -n "$largest" ] || fail "no k_max_dimension in src/cli/arguments.h"
[ "$(grep -cE "^\| \`(WIDTH|HEIGHT)\` \|.* 1 to $largest \|$" README.md)" = 2 ] ||
  fail "the README's WIDTH and HEIGHT rows do not say 1 to $largest"
[ "$(grep -cE "^(Width|Height) in pixels, a decimal integer from 1 to $largest\.$" docs/rgba_to_webp.1)" = 2 ] ||
  fail "the man page's width and height do not say 1 to $largest"

# The man page's roff may break the sentence after "call,".
limit() { tr '\n' ' ' <"$1" | grep -oE "limit for one call, [0-9,]+ bytes" | sort -u; }
readme_limit=$(limit README.md)
[ -n "$readme_limit" ] || fail "the README states no per-call write limit"
[ "$readme_limit" = "$(limit docs/rgba_to_webp.1)" ] ||
  fail "the README says \"$readme_limit\", the man page \"$(limit docs/rgba_to_webp.1)\""
[ $status = 0 ] && echo "version $version, sizes up to $largest, the write limit: the documents agree"
exit $status
