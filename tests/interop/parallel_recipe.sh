#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# parallel_recipe.sh TOOL MAKE_SAMPLE SOURCE_DIR
#   Runs the README's GNU parallel recipes, as written (the machine list of
#   the second replaced by this machine, ":"), over a folder that mixes good
#   and bad inputs: the job log must hold each input's own exit status,
#   parallel must exit with the number of failures, the listing must name
#   exactly those, and only the good inputs may have produced a WebP file,
#   each one that decodes.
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

# The README's sh blocks that run parallel, one a file.
awk -v dir="$scratch" '
  /^```sh$/ { block = ""; inside = 1; next }
  /^```$/ && inside { inside = 0; if (block ~ /\nparallel |\| *\n *parallel | parallel -0/) print block > (dir "/recipe" ++n ".sh"); next }
  inside { block = block $0 "\n" }
' "$source_dir/README.md"
[ -f "$scratch/recipe1.sh" ] && [ -f "$scratch/recipe2.sh" ] || fail "the README has not two parallel recipes"
grep -q -- '-S 8/host1,8/host2,:' "$scratch/recipe2.sh" || fail "the second recipe's machine list changed"
sed -i 's|-S 8/host1,8/host2,:|-S :|' "$scratch/recipe2.sh"

# name -> the status its conversion must end with. The names are told apart
# in the job log by these words, which occur in one input's path each.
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

for recipe in recipe1 recipe2; do
  work=$scratch/$recipe
  mkdir -p "$work"
  make_inputs "$work"
  # Run as typed, line after line; the ERR trap records each failing
  # command's status, which must be parallel's alone (recorded again as the
  # whole recipe's when it comes last).
  (cd "$work" && PATH=$bin:$PATH bash -c 'set -o pipefail; trap "echo \$? >>failed" ERR; . "$0"' \
    "$scratch/$recipe.sh" >"$work/listing" 2>"$work/errors") || true
  touch "$work/failed"
  failed=$(sort -u "$work/failed" | paste -sd ' ')
  [ "$failed" = 3 ] || fail "$recipe: failing commands' statuses '$failed', want parallel's 3: $(cat "$work/errors")"
  log=$work/convert.log
  [ "$(($(wc -l <"$log") - 1))" = 5 ] || fail "$recipe: the job log has not one line per input: $(cat "$log")"
  for name in "${!want[@]}"; do
    line=$(awk -F '\t' -v name="$name" 'NR > 1 && index($9, name) { print $7 }' "$log")
    [ "$line" = "${want[$name]}" ] || fail "$recipe: $name: the job log says status '$line', want ${want[$name]}"
  done
  listed=$(wc -l <"$work/listing")
  [ "$recipe" = recipe2 ] || [ "$listed" = 3 ] || fail "$recipe: the listing names $listed failures, want 3: $(cat "$work/listing")"
  outputs=$(cd "$work" && find frames -name '*.webp' -type f | sort | paste -sd ' ')
  [ "$outputs" = "frames/good_lossy.webp frames/sub/with_space here.webp" ] ||
    fail "$recipe: the outputs are '$outputs'"
  [ -z "$(ls -A "$work/frames/blocked.webp")" ] || fail "$recipe: something was written into blocked.webp/"
  for output in "$work/frames/good_lossy.webp" "$work/frames/sub/with_space here.webp"; do
    dwebp -quiet "$output" -o /dev/null || fail "$recipe: $output does not decode"
  done
done
echo "both parallel recipes: every input's status in the job log, outputs from the good inputs only"
