#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# bench/batch_rate.sh [FRAMES [LARGE_FRAMES]]
#   Run by hand, as root, on an idle machine, after the release build: how
#   fast rgba_to_webp_batch converts, as frames a second, with the ratios
#   docs/benchmarks.md states goals for.
#   - One machine, FRAMES 64 x 64 frames (20000 by default): one run after
#     another (a shell loop over a twentieth of them), the manual's xargs
#     line and the batch command; the ratio of the batch's rate to cores x
#     the loop's.
#   - Three stand-in hosts (tests/interop/hosts.sh), each host's sshd and
#     all it starts pinned to 4 CPUs of its own with taskset, this machine's
#     side to the rest: at 64 x 64 (FRAMES) and 1024 x 1024 (LARGE_FRAMES,
#     360 by default), copies, each host alone, then two and three together;
#     the ratio of the run's rate to the sum of the hosts' own rates, and
#     this machine's CPU time a frame (all its side's CPUs did, the ssh
#     connections' encryption included) against one conversion's.
#   Prints Markdown tables.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
frames=${1:-20000}
large_frames=${2:-360}
[ "$(id -u)" = 0 ] || { echo "error: the hosts need root" >&2; exit 1; }
[ -x build/rgba_to_webp ] && [ -x build/rgba_to_webp_batch ] ||
  { echo "error: no build/rgba_to_webp and build/rgba_to_webp_batch: make the release build first" >&2; exit 1; }
cores=$(nproc)
[ "$cores" -ge 13 ] || { echo "error: three hosts of 4 CPUs and this machine's side need 13 CPUs, have $cores" >&2; exit 1; }
scratch=$(mktemp -d)
# shellcheck source=tests/interop/hosts.sh
source tests/interop/hosts.sh
net=$scratch/net
trap 'fusermount3 -u "$net" 2>/dev/null; hosts_stop; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin"
ln -s "$source_dir/build/rgba_to_webp" "$scratch/bin/rgba_to_webp"
ln -s "$source_dir/build/rgba_to_webp_batch" "$scratch/bin/rgba_to_webp_batch"
export PATH=$scratch/bin:$PATH
cp /usr/share/color/icc/sRGB.icc "$scratch/sRGB.icc" 2>/dev/null || printf 'profile' >"$scratch/sRGB.icc"

# The runs are made in $at, which holds sRGB.icc and the frames' folder
# $folder; $made is where that is written from here.
at=$scratch made=$scratch folder=frames
# make_frames SIDE COUNT: COUNT frames of SIDE x SIDE in $made/$folder.
make_frames() {
  local i
  rm -rf "${made:?}/$folder"
  mkdir "$made/$folder"
  build/make_sample "$1" "$1" "$made/$folder/0.rgba"
  for ((i = 1; i < $2; i++)); do cp "$made/$folder/0.rgba" "$made/$folder/$i.rgba"; done
}

# busy FIRST LAST: the CPU seconds CPUs FIRST to LAST have spent busy.
busy() {
  awk -v first="$1" -v last="$2" -v hz="$(getconf CLK_TCK)" '
    $1 ~ /^cpu[0-9]+$/ && substr($1, 4) + 0 >= first && substr($1, 4) + 0 <= last {
      t += $2 + $3 + $4 + $7 + $8 + $9 } END { printf "%.3f", t / hz }' /proc/stat
}
# ticks PID...: the CPU clock ticks the processes PID have spent so far.
ticks() {
  local pid t=0
  for pid; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done
  echo "$t"
}
# run CPUS COMMAND...: runs COMMAND pinned to CPUS (FIRST-LAST) in $at, as
# the first process of a PID namespace of its own, which so reaps what it
# leaves running (the ssh connections it starts detached: their CPU is
# counted in its own); sets seconds (wall), cpu (user + system of all it
# started, and of the processes $also names meanwhile, such as this
# machine's sshfs) and side_cpu (all those CPUs were busy: whatever ran
# there, the kernel's threads included).
also=()
run() {
  local cpus=$1 start end before ticks_before user system
  shift
  find "$made/$folder" -name '*.webp' -delete
  before=$(busy "${cpus%-*}" "${cpus#*-}")
  ticks_before=$(ticks "${also[@]}")
  start=$(date +%s.%N)
  (cd "$at" && TIMEFORMAT='%3U %3S' &&
    { time unshare --pid --fork --kill-child taskset -c "$cpus" "$@" >/dev/null 2>"$scratch/errors"; } 2>"$scratch/cpu") ||
    { echo "error: $*: $(tail -n 3 "$scratch/errors")" >&2; exit 1; }
  end=$(date +%s.%N)
  side_cpu=$(echo "$(busy "${cpus%-*}" "${cpus#*-}") - $before" | bc -l)
  read -r user system <"$scratch/cpu"
  seconds=$(echo "$end - $start" | bc -l)
  cpu=$(echo "$user + $system + ($(ticks "${also[@]}") - $ticks_before) / $(getconf CLK_TCK)" | bc -l)
}
rate() { echo "$1 / $seconds" | bc -l; }
# row NAME: a row of the hosts' table for the last run of $count frames.
row() {
  printf '| %s | %d | %.2f | %.0f | %.2f | %.2f |\n' "$1" "$count" "$seconds" "$(rate "$count")" \
    "$(echo "$cpu * 1000 / $count" | bc -l)" "$(echo "$side_cpu * 1000 / $count" | bc -l)"
}

echo "load average at the start: $(cut -d ' ' -f 1-3 /proc/loadavg), $cores CPUs"
echo
echo "| one machine, 64 x 64 | frames | seconds | frames/s | CPU ms/frame |"
echo "|---|---|---|---|---|"
make_frames 64 "$frames"
quarter=$((frames / 20))
# shellcheck disable=SC2016 # for the inner shell
run "0-$((cores - 1))" sh -c 'i=0; while [ $i -lt "$1" ]; do
  rgba_to_webp 64 64 82.5 "frames/$i.rgba" sRGB.icc "frames/$i.webp" || exit 1; i=$((i + 1)); done' sh "$quarter"
one=$(rate "$quarter")
printf '| one run after another | %d | %.2f | %.0f | %.2f |\n' "$quarter" "$seconds" "$one" "$(echo "$cpu * 1000 / $quarter" | bc -l)"
# The manual's xargs line for callers who script the tool themselves, at
# 64 x 64.
# shellcheck source=tests/batch/manual.sh
source tests/batch/manual.sh
manual_xargs_line docs/rgba_to_webp_batch.1.md 64 64 >"$scratch/xargs.sh"
run "0-$((cores - 1))" bash xargs.sh
printf '| the manual'"'"'s xargs line | %d | %.2f | %.0f | %.2f |\n' "$frames" "$seconds" "$(rate "$frames")" "$(echo "$cpu * 1000 / $frames" | bc -l)"
run "0-$((cores - 1))" rgba_to_webp_batch 64 64 82.5 sRGB.icc frames
batch=$(rate "$frames")
printf '| rgba_to_webp_batch | %d | %.2f | %.0f | %.2f |\n' "$frames" "$seconds" "$batch" "$(echo "$cpu * 1000 / $frames" | bc -l)"
printf '\nratio: %.2f x (cores x one after another), goal 0.8\n\n' "$(echo "$batch / ($cores * $one)" | bc -l)"

# Three hosts of 4 CPUs each, 0-3, 4-7 and 8-11; this machine's side on
# the rest. Each host's sshd takes the affinity of the shell that starts it.
hosts_init "$scratch/hosts"
tarball=$(
  # shellcheck source=scripts/lib/setup.sh
  source scripts/lib/setup.sh && source scripts/lib/roots.sh && root_tarball "$(debian_release)" openssh-server perl sshfs
)
for n in 1 2 3; do
  host_make "host$n" "$tarball" build
  [ "$n" != 1 ] || echo "Subsystem sftp internal-sftp" >>"${host_root[host1]}/etc/ssh/sshd_config"
  taskset -pc "$(((n - 1) * 4))-$((n * 4 - 1))" $$ >/dev/null
  host_start "host$n"
done
taskset -pc "0-$((cores - 1))" $$ >/dev/null
here=12-$((cores - 1))
# shellcheck disable=SC2154 # hosts.sh's
export PARALLEL_SSH="ssh -F $hosts_ssh_config"
# Each size's frames, and one conversion's CPU alone at it.
declare -A frames_of=([64]=$frames [1024]=$large_frames) conversion=()
# share CPU: CPU seconds over $count frames, as a percentage of one
# conversion's at $side.
share() { echo "100 * $1 * 1000 / $count / ${conversion[$side]}" | bc -l; }
for side in 64 1024; do
  count=${frames_of[$side]}
  make_frames "$side" "$count"
  # One conversion's CPU, alone, for the share this machine spends a frame.
  runs=$((side == 64 ? 100 : 5))
  # shellcheck disable=SC2016 # for the inner shell
  run 0 sh -c 'i=0; while [ $i -lt "$2" ]; do
    rgba_to_webp "$1" "$1" 82.5 frames/0.rgba sRGB.icc frames/0.webp || exit 1; i=$((i + 1)); done' sh "$side" "$runs"
  conversion[$side]=$(echo "$cpu * 1000 / $runs" | bc -l)
  echo "| ${side} x ${side}, copies | frames | seconds | frames/s | CPU ms/frame here: the command and all it starts, ssh included | all this side's CPUs |"
  echo "|---|---|---|---|---|---|"
  sum=0
  for n in 1 2 3; do
    run "$here" rgba_to_webp_batch -S "host$n" --copy "$side" "$side" 82.5 sRGB.icc frames
    own=$(rate "$count")
    sum=$(echo "$sum + $own" | bc -l)
    row "host$n alone"
  done
  for list in host1,host2 host1,host2,host3; do
    run "$here" rgba_to_webp_batch -S "$list" --copy "$side" "$side" 82.5 sRGB.icc frames
    row "$list"
  done
  printf '\nratio at %s x %s: %.2f x (the sum of the hosts'"'"' own rates, %.0f frames/s), goal 0.8\n' \
    "$side" "$side" "$(echo "$(rate "$count") / $sum" | bc -l)" "$sum"
  printf 'one %s x %s conversion alone: %.2f ms of CPU; this machine a frame, three hosts: %.1f %% (its side'"'"'s CPUs: %.1f %%), goal 5 %%\n\n' \
    "$side" "$side" "${conversion[$side]}" "$(share "$cpu")" "$(share "$side_cpu")"
done

# Shared files over sshfs: host1 serves its /export over sftp, which host2
# and host3 mount at $net (each pinned to its own CPUs, in its own mount
# namespace, with a /dev/fuse made there), and this machine on its side;
# host1 binds it there. Each size has a folder of its own, so that no
# mount's cache holds the other's files.
root=${host_root[host1]}
mkdir -p "$root/export" "$root$net" "$net"
nsenter -t "${host_pid[host1]}" -m mount --bind "$root/export" "$root$net"
for n in 2 3; do
  root=${host_root[host$n]}
  mkdir -p "$root$net"
  cp "$hosts_scratch/client/id" "$root/root/.ssh/id"
  sed 's|IdentityFile .*|IdentityFile /root/.ssh/id|' "$hosts_scratch/client/host1.config" >"$root/root/.ssh/config"
  nsenter -t "${host_pid[host$n]}" -m mknod -m 666 "$root/dev/fuse" c 10 229
  taskset -c "$(((n - 1) * 4))-$((n * 4 - 1))" nsenter -t "${host_pid[host$n]}" -m -p -- \
    chroot "$root" sshfs -F /root/.ssh/config host1:/export "$net"
done
taskset -c "$here" sshfs -F "$hosts_ssh_config" host1:/export "$net"
# This machine's sshfs and its ssh, whose CPU the runs count.
also=("$(pgrep -n -f "^sshfs -F $hosts_ssh_config host1:/export $net\$")")
mapfile -t -O 1 also < <(pgrep -P "${also[0]}")
at=$net made=${host_root[host1]}/export
cp "$scratch/sRGB.icc" "$made/"
echo "| shared over sshfs, three hosts of 4 CPUs | frames | seconds | frames/s | CPU ms/frame here: the command and all it starts, ssh and sshfs included | all this side's CPUs |"
echo "|---|---|---|---|---|---|"
for side in 64 1024; do
  count=${frames_of[$side]}
  folder=frames$side
  make_frames "$side" "$count"
  run "$here" rgba_to_webp_batch -S host1,host2,host3 "$side" "$side" 82.5 sRGB.icc "$folder"
  row "$side x $side"
  shares+=("$(printf '%s x %s: %.1f %% (its side'"'"'s CPUs: %.1f %%)' "$side" "$side" "$(share "$cpu")" "$(share "$side_cpu")")")
done
printf '\nthis machine a frame, of one conversion alone: %s; goal 5 %%\n' "${shares[0]}, ${shares[1]}"

