#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# bench/parallel_recipes.sh [FRAMES]
#   Run by hand, as root, on an idle machine, after the release build: how
#   many 64 x 64 frames a second the README's batch recipes convert, as
#   written but for the size, against one run after another; and its
#   many-machine recipes on two stand-in hosts (tests/interop/hosts.sh, on
#   this same machine, so sharing its cores), with the ssh logins each host
#   took, and the CPU time this machine's side of each run took (the hosts'
#   processes are not its children). FRAMES (2000 by default) frames a run;
#   the shell loop takes a quarter, the run without a shared connection a
#   tenth. Prints a Markdown table.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
frames=${1:-2000}
[ "$(id -u)" = 0 ] || { echo "error: the hosts need root" >&2; exit 1; }
[ -x build/rgba_to_webp ] || { echo "error: no build/rgba_to_webp: make the release build first" >&2; exit 1; }
# shellcheck source=scripts/lib/setup.sh
source scripts/lib/setup.sh
profile=$(cmake_cache_value build RGBA_TO_WEBP_TEST_PROFILE)
scratch=$(mktemp -d)
# shellcheck source=tests/interop/hosts.sh
source tests/interop/hosts.sh
trap 'hosts_stop; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin"
ln -s "$source_dir/build/rgba_to_webp" "$scratch/bin/rgba_to_webp"
export PATH=$scratch/bin:$PATH

# The README's blocks, at 64 x 64.
readme_blocks README.md "$scratch"
sed -i 's/ 256 256 / 64 64 /' "$scratch"/*.sh

# A folder of COUNT frames in WORK, the profile beside it.
make_frames() {
  local work=$1 count=$2 i
  # (Emptied, not removed: the hosts mount this very folder.)
  mkdir -p "$work"
  find "$work" -mindepth 1 -delete
  mkdir "$work/frames"
  build/make_sample 64 64 "$work/frames/0.rgba"
  for ((i = 1; i < count; i++)); do cp "$work/frames/0.rgba" "$work/frames/$i.rgba"; done
  cp "$profile" "$work/sRGB.icc"
}

# measure NAME COUNT SCRIPT: one row, the frames a second of SCRIPT run in
# a fresh folder of COUNT frames; the hosts' logins when they ran it.
measure() {
  local name=$1 count=$2 script=$3 work=$scratch/work start end made listed logins=''
  local user system TIMEFORMAT='%3U %3S'
  make_frames "$work" "$count"
  for host in "${!host_root[@]}"; do : >"${host_root[$host]}/var/log/sshd.log"; done
  start=$(date +%s.%N)
  { time (cd "$work" && bash -c '{ . "$0"; . "$1"; } >/dev/null 2>"$2"' "$scratch/listing.sh" "$script" "$scratch/errors") || true; } 2>"$scratch/cpu"
  end=$(date +%s.%N)
  made=$(find "$work/frames" -name '*.webp' | wc -l)
  listed=-
  [ ! -f "$work/missing.txt" ] || listed=$(wc -l <"$work/missing.txt")
  for host in $(printf '%s\n' "${!host_root[@]}" | sort); do
    [ -z "${host_unshare[$host]:-}" ] || logins="$logins $host $(host_logins "$host")"
  done
  read -r user system <"$scratch/cpu"
  printf '| %s | %d | %d | %s | %.0f | %.1f | %s |\n' "$name" "$count" "$made" "$listed" \
    "$(echo "$count / ($end - $start)" | bc -l)" "$(echo "($user + $system) * 1000 / $count" | bc -l)" "${logins:- -}"
  hosts_close_masters 2>/dev/null || true
  # What was listed, and why, and what rsync and ssh said: after the table.
  if [ "$listed" != - ] && [ "$listed" != 0 ]; then
    { echo "$name: $(cut -f 1 "$work/missing.txt" | sort | uniq -c | paste -sd ';')"
      sort "$scratch/errors" | uniq -c | sort -rn | head -5; } >>"$scratch/notes"
  fi
}

cat >"$scratch/loop.sh" <<'EOF'
for raw in frames/*.rgba; do rgba_to_webp 64 64 82.5 "$raw" sRGB.icc "${raw%.rgba}.webp"; done
EOF
cat >"$scratch/xargs_each.sh" <<'EOF'
find frames -name '*.rgba' -print0 |
  xargs -0 -P "$(nproc)" -I{} sh -c 'rgba_to_webp 64 64 82.5 "$1" sRGB.icc "${1%.rgba}.webp"' sh {}
EOF
sed 's/^parallel -0 /parallel -u -0 /' "$scratch/parallel.sh" >"$scratch/parallel_u.sh"

echo "$(date -u +%F), $(nproc) cores, load average $(cut -d ' ' -f 1-3 /proc/loadavg) at the start;" \
  "$(dpkg-query -W -f '${Package} ${Version}, ' parallel rsync openssh-client)$frames frames of 64 x 64"
echo
echo "| recipe | frames | outputs | listed | frames/s | CPU ms/frame here | ssh logins |"
echo "|---|---|---|---|---|---|---|"
measure "one run after another (shell loop)" $((frames / 4)) "$scratch/loop.sh"
measure "xargs, one sh per input" "$frames" "$scratch/xargs_each.sh"
measure "README: xargs, 32 inputs an sh" "$frames" "$scratch/xargs.sh"
measure "README: parallel, this machine" "$frames" "$scratch/parallel.sh"
measure "the same with -u" "$frames" "$scratch/parallel_u.sh"

# The hosts: the README's ssh configuration, its sockets in the scratch.
tarball=$(source scripts/lib/setup.sh && source scripts/lib/roots.sh && root_tarball "$(debian_release)" openssh-server rsync perl)
hosts_init "$scratch/hosts"
sed "s|^\( *ControlPath \).*|\1$scratch/hosts/client/cm-%C|" "$scratch/ssh_config" >"$scratch/hosts/client/extra"
host_make host1 "$tarball" build
host_make host2 "$tarball" build
export PARALLEL_SSH="ssh -F $hosts_ssh_config"
hosts_run() {
  local name=$1 count=$2 script=$3 list=$4
  sed "s|-S 8/host1,8/host2,:|-S $list|" "$script" >"$script.run"
  measure "$name" "$count" "$script.run"
}
host_start host1 "$scratch/work"
host_start host2 "$scratch/work"
hosts_run "README: shared files, the two hosts" "$frames" "$scratch/hosts1.sh" 8/host1,8/host2
hosts_run "README: shared files, the hosts and this machine" "$frames" "$scratch/hosts1.sh" 8/host1,8/host2,:
host_kill host1
host_kill host2
host_start host1
host_start host2
hosts_run "README: copied files, the two hosts" "$frames" "$scratch/hosts2.sh" 8/host1,8/host2
hosts_run "README: copied files, the hosts and this machine" "$frames" "$scratch/hosts2.sh" 8/host1,8/host2,:
# Without the shared connection: every job logs in.
: >"$scratch/hosts/client/extra"
host_kill host1
host_kill host2
host_start host1
host_start host2
hosts_run "copied files, the two hosts, no shared connection" $((frames / 10)) "$scratch/hosts2.sh" 8/host1,8/host2
[ ! -f "$scratch/notes" ] || { echo; sed 's/^/    /' "$scratch/notes"; }
