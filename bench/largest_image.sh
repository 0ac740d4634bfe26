#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Converts the largest image the tool accepts, 16383 x 16383, lossy (quality
# 75) and lossless, and reports status, wall time and peak memory of each
# run; then checks that 16384 is refused before any file is read. Not a CI
# test: it takes minutes to hours and several GiB of memory and disk.
#   bench/largest_image.sh        three images: smooth (an opaque gradient),
#                                 noise (opaque, random colour) and photo (the
#                                 tests' photo-like sample: gradients, fine
#                                 grain, sharp edges and transparent areas)
#   bench/largest_image.sh photo  only the images named
# With build/ built (./scripts/largest-image builds it first). Results go
# to build/largest/<image>/ (the 1 GiB input is deleted after).
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/lib/setup.sh
source scripts/lib/setup.sh
profile=$(cmake_cache_value build RGBA_TO_WEBP_TEST_PROFILE)
side=16383
images=("$@")
[ "${#images[@]}" -gt 0 ] || images=(smooth noise photo)

printf '%-7s %-9s %6s %10s %12s %14s\n' image mode status seconds "peak MiB" "output bytes"
for image in "${images[@]}"; do
  case "$image" in
    smooth | noise) pattern=(--"$image") ;;
    photo) pattern=() ;;
    *) echo "unknown image '$image' (want smooth, noise or photo)" >&2 && exit 2 ;;
  esac
  dir=build/largest/$image
  mkdir -p "$dir"
  build/make_sample "${pattern[@]}" "$side" "$side" "$dir/pixels.rgba"
  for mode in lossy:75 lossless:100; do
    name=${mode%%:*}
    rm -f "$dir/$name.webp"
    status=0
    /usr/bin/time -f '%e %M' -o "$dir/$name.time" \
      build/rgba_to_webp "$side" "$side" "${mode#*:}" "$dir/pixels.rgba" "$profile" "$dir/$name.webp" ||
      status=$?
    read -r seconds peak_kib <"$dir/$name.time"
    size=$(stat -c %s "$dir/$name.webp" 2>/dev/null || echo -)
    printf '%-7s %-9s %6s %10s %12s %14s\n' "$image" "$name" "$status" "$seconds" "$((peak_kib / 1024))" "$size"
  done
  # One past the largest side: refused as an argument, so the existing,
  # correctly sized pixel file is not even opened.
  status=0
  start=$(date +%s.%N)
  build/rgba_to_webp 16384 "$side" 75 "$dir/pixels.rgba" "$profile" "$dir/refused.webp" || status=$?
  end=$(date +%s.%N)
  printf '%-7s %-9s %6s %10.4f %12s %14s\n' "$image" "16384" "$status" "$(awk "BEGIN { print $end - $start }")" - \
    "$([ -e "$dir/refused.webp" ] && echo written || echo none)"
  rm -f "$dir/pixels.rgba"
done
