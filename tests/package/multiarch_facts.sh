#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# multiarch_facts.sh SOURCE_DIR WORK_DIR [CMAKE-ARG...]
#   The copyright file and the package's Static-Built-Using name the
#   embedded libwebp once when libwebp-dev is installed for more than one
#   architecture: a configure whose dpkg-query answers as dpkg does then
#   (one line for each architecture's libwebp-dev when asked by the bare
#   name) must give the same facts as the plain one. CMAKE-ARGs go to both
#   configures (a cross build's toolchain). Exits 77 (skipped) without
#   dpkg-query or where libwebp's archive belongs to no package.
set -euo pipefail
source_dir=$1
mkdir -p "$2"
work=$(cd "$2" && pwd)
shift 2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
real=$(command -v dpkg-query) || { echo "SKIP: no dpkg-query"; exit 77; }
rm -rf "${work:?}/plain" "${work:?}/multiarch" "${work:?}/bin"
mkdir -p "$work/bin"
# Every answer the real one gives, and, for a bare package name that is
# installed, the same answer once more, as a second architecture's.
cat >"$work/bin/dpkg-query" <<FAKE
#!/bin/sh
answer=\$("$real" "\$@") || exit \$?
printf '%s' "\$answer"
if [ "\$1" = -W ] && [ \$# = 3 ] && [ "\${3#*:}" = "\$3" ]; then
  printf '%s' "\$answer"
fi
FAKE
chmod +x "$work/bin/dpkg-query"

facts() {
  local dir=$1
  shift
  cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" --target rgba_to_webp_docs >>"$dir.log" 2>&1 || fail "configure in $dir: $(tail -n 20 "$dir.log")"
  sed -n 's/^set(CPACK_RGBA_TO_WEBP_STATIC_BUILT_USING "\(.*\)")$/Static-Built-Using: \1/p' "$dir/CPackConfig.cmake"
  # The first Comment, which names what is embedded.
  awk '/^Comment:/ { on = 1 } on && /^$/ { exit } on' "$dir/doc/copyright"
}
# One libwebp, once, in each.
check() {
  grep -qx 'Static-Built-Using: libwebp (= [^()]*)' <<<"$2" || fail "$1: Static-Built-Using: $2"
  grep -qx ' libwebp [^ ]* (libwebp, libwebpmux, libsharpyuv)\.' <<<"$2" || fail "$1: the copyright file's comment: $2"
}
plain=$(facts "$work/plain" "$@")
grep -q '^Static-Built-Using:' <<<"$plain" || { echo "SKIP: libwebp's archive belongs to no Debian package here"; exit 77; }
check "as dpkg answers here" "$plain"
[ "$("$work/bin/dpkg-query" -W -f='${Version}' libwebp-dev)" != "$("$real" -W -f='${Version}' libwebp-dev)" ] ||
  fail "the fake dpkg-query answers as the real one"
multiarch=$(facts "$work/multiarch" -DDPKG_QUERY="$work/bin/dpkg-query" "$@")
echo "$multiarch"
check "with libwebp-dev for one more architecture" "$multiarch"
[ "$multiarch" = "$plain" ] || fail "with libwebp-dev for one more architecture: $multiarch; as dpkg answers here: $plain"
echo "libwebp named once, whatever architectures libwebp-dev is installed for"
rm -rf "$work"
