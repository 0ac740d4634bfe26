#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# parallel_recipe.sh TOOL MAKE_SAMPLE SOURCE_DIR
#   Runs the README's xargs recipe and its GNU parallel recipes, as written
#   (the machine lists of the many-machine ones replaced by this machine,
#   ":"), over a folder that mixes good and bad inputs: xargs must exit with
#   123 and name exactly the failures; the job log must hold each input's
#   own exit status, parallel must exit with the number of failures, the
#   README's listing must name exactly those, and only the good inputs may
#   have produced a WebP file, each one that decodes. parallel_hosts.sh runs
#   the many-machine recipes on other machines.
set -euo pipefail
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
make_sample=$2
source_dir=$3
command -v parallel >/dev/null || { echo "FAIL: GNU parallel is not installed"; exit 1; }
command -v dwebp >/dev/null || { echo "FAIL: dwebp (Debian's webp) is not installed"; exit 1; }
scratch=$(mktemp -d)
trap '[ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT
bin=$scratch/bin
mkdir -p "$bin"
ln -s "$tool" "$bin/rgba_to_webp"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The README's sh blocks that run parallel, one a file, each after the one
# that defines the listing; and its xargs block.
awk -v dir="$scratch" '
  /^```sh$/ { block = ""; inside = 1; next }
  /^```$/ && inside {
    inside = 0
    if (block ~ /\nlisting\(\) \{/) print block > (dir "/listing.sh")
    else if (block ~ /\nparallel |\| *\n *parallel |^parallel | parallel -0/) print block > (dir "/recipe" ++n ".sh")
    else if (block ~ /xargs -0/) print block > (dir "/xargs.sh")
    next
  }
  inside { block = block $0 "\n" }
' "$source_dir/README.md"
[ -f "$scratch/listing.sh" ] || fail "the README defines no listing()"
[ -f "$scratch/xargs.sh" ] || fail "the README has no xargs recipe"
recipes=()
for recipe in "$scratch"/recipe*.sh; do
  recipes+=("$(basename "$recipe" .sh)")
  if grep -q -- '-S 8/host1,8/host2,:' "$recipe"; then
    sed -i 's|-S 8/host1,8/host2,:|-S :|' "$recipe"
  elif grep -q -- '-S ' "$recipe"; then
    fail "$(basename "$recipe"): the many-machine recipe's machine list changed"
  fi
  cat "$scratch/listing.sh" "$recipe" >"$recipe.new" && mv "$recipe.new" "$recipe"
done
[ "${#recipes[@]}" = 3 ] || fail "the README has not three parallel recipes (one machine, shared files, copied files)"

# name -> the status its conversion must end with. The names are told apart
# in the job log by these words, which occur in one input's path each.
tab=$'\t'
declare -A want=([good_lossy]=0 [with_space]=0 [short]=3 [dir]=3 [blocked]=6)
make_inputs() {
  local frames=$1/frames
  mkdir -p "$frames/sub" "$frames/dir.rgba" "$frames/blocked.webp"
  "$make_sample" 256 256 "$frames/good_lossy.rgba"
  "$make_sample" 256 256 "$frames/sub/with_space here.rgba"
  "$make_sample" 256 256 "$frames/blocked.rgba"  # its output path is a directory
  head -c 100 "$frames/good_lossy.rgba" >"$frames/short.rgba"
  cp "$source_dir/README.md" "$frames/not-an-input.txt"
  printf 'profile' >"$1/sRGB.icc"
}

# The xargs recipe: its own status, one message a failure, and the outputs.
work=$scratch/xargs
mkdir -p "$work"
make_inputs "$work"
status=0
(cd "$work" && PATH=$bin:$PATH bash "$scratch/xargs.sh" >"$work/out" 2>"$work/errors") || status=$?
[ "$status" = 123 ] || fail "xargs recipe: status $status, want 123: $(cat "$work/errors")"
named=$(sed -E 's/: exit status ([0-9]+)$/ \1/' "$work/errors" | sort | paste -sd ' ')
[ "$named" = "frames/blocked.rgba 6 frames/dir.rgba 3 frames/short.rgba 3" ] ||
  fail "xargs recipe: it named '$named'"
outputs=$(cd "$work" && find frames -name '*.webp' -type f | sort | paste -sd ' ')
[ "$outputs" = "frames/good_lossy.webp frames/sub/with_space here.webp" ] || fail "xargs recipe: the outputs are '$outputs'"

for recipe in "${recipes[@]}"; do
  # A recipe that sends the inputs takes files only, so no directory.
  inputs=5
  grep -q -- '-type f' "$scratch/$recipe.sh" && inputs=4
  work=$scratch/$recipe
  mkdir -p "$work"
  make_inputs "$work"
  # Run as typed, line after line; the ERR trap records each failing
  # command's status, which must be parallel's alone (recorded again as the
  # whole recipe's when it comes last).
  (cd "$work" && PATH=$bin:$PATH bash -c 'set -o pipefail; trap "echo \$? >>failed" ERR; . "$0"' \
    "$scratch/$recipe.sh" >"$work/out" 2>"$work/errors") || true
  touch "$work/failed"
  failed=$(sort -u "$work/failed" | paste -sd ' ')
  [ "$failed" = $((inputs - 2)) ] || fail "$recipe: failing commands' statuses '$failed', want parallel's $((inputs - 2)): $(cat "$work/errors")"
  log=$work/convert.log
  [ "$(($(wc -l <"$log") - 1))" = $inputs ] || fail "$recipe: the job log has not one line per input: $(cat "$log")"
  for name in "${!want[@]}"; do
    [ "$name" != dir ] || [ $inputs = 5 ] || continue
    line=$(awk -F '\t' -v name="$name" 'NR > 1 && index($9, name) { print $7 }' "$log")
    [ "$line" = "${want[$name]}" ] || fail "$recipe: $name: the job log says status '$line', want ${want[$name]}"
  done
  listed=$(sort "$work/missing.txt" | paste -sd '|')
  want_listed="exit status 3 on this machine${tab}frames/dir.rgba|exit status 3 on this machine${tab}frames/short.rgba|exit status 6 on this machine${tab}frames/blocked.rgba"
  [ $inputs = 5 ] || want_listed="exit status 3 on this machine${tab}frames/short.rgba|exit status 6 on this machine${tab}frames/blocked.rgba"
  [ "$listed" = "$want_listed" ] || fail "$recipe: the listing is '$listed', want '$want_listed'"
  outputs=$(cd "$work" && find frames -name '*.webp' -type f | sort | paste -sd ' ')
  [ "$outputs" = "frames/good_lossy.webp frames/sub/with_space here.webp" ] ||
    fail "$recipe: the outputs are '$outputs'"
  [ -z "$(ls -A "$work/frames/blocked.webp")" ] || fail "$recipe: something was written into blocked.webp/"
  for output in "$work/frames/good_lossy.webp" "$work/frames/sub/with_space here.webp"; do
    dwebp -quiet "$output" -o /dev/null || fail "$recipe: $output does not decode"
  done
done
echo "the xargs recipe and the ${#recipes[@]} parallel recipes: every failure named, every input's status in the job log, outputs from the good inputs only"
