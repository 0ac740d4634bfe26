#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# parallel_hosts.sh TOOL MAKE_SAMPLE SOURCE_DIR
#   Runs the README's many-machine GNU parallel recipes, as written, on two
#   other machines (hosts.sh: Debian roots with their own sshd on loopback
#   addresses, the tool installed from TOOL, a build folder or a .deb), this
#   machine left out of the list so that every job is remote, over names
#   with spaces, quotes, tabs, leading dashes, shell characters and
#   non-ASCII, and over bad inputs and output paths (an old output that
#   cannot be replaced among them). The shared-file-system
#   recipe runs with this folder mounted on the hosts, the copying one
#   without. Each run must log every input once with the status the table
#   below gives, every output must be byte-identical to this machine's run
#   of the same tool, the README's listing must name exactly the inputs
#   without their output, each once, the hosts must have taken one ssh login
#   each, and their homes must be as they were. Then the faults, each over
#   80 frames: a host down before the run, a host without the tool (each
#   beside a good one, and alone on 10 frames, when every input must be
#   listed with the reason), a host killed by its sshd's PID in the middle,
#   and the killed run resumed with --resume-failed: every input must end
#   converted, byte-identical, or listed. Needs root: runs itself through
#   sudo where that asks no password, else exits 77 (skipped). Whatever
#   ends it, the immutable file goes back to normal and the hosts die with
#   it; a run clears what a killed one left in the build folder.
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  sudo -n true 2>/dev/null || { echo "skipped: the hosts' roots, mounts and sshd need root (or sudo without a password)"; exit 77; }
  exec sudo -n "$0" "$@"
fi
tool=$1
make_sample=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
source_dir=$(cd "$3" && pwd)
for command in parallel rsync ssh perl unshare dwebp chattr; do
  command -v "$command" >/dev/null || { echo "FAIL: $command is not installed"; exit 1; }
done
# Beside make_sample, in the build folder, not in TMPDIR: the old output
# that nothing may replace is made immutable (chattr +i), which tmpfs,
# Debian 13's /tmp, does not take.
for old in "$(dirname "$make_sample")"/parallel-hosts.*/; do
  [ -f "$old/pid" ] && ! kill -0 "$(cat "$old/pid")" 2>/dev/null || continue
  find "$old" -name stale.webp -exec chattr -i {} + 2>/dev/null || true
  # The PID last: a run stopped while it clears leaves the rest for the next.
  find "$old" -mindepth 1 ! -path "${old}pid" -delete && rm -rf "$old"
done
scratch=$(mktemp -d -p "$(dirname "$make_sample")" parallel-hosts.XXXXXX)
echo $$ >"$scratch/pid"
# ssh's shared connections in TMPDIR, whose short path fits a socket's.
sockets=$(mktemp -d)
# shellcheck source=tests/interop/hosts.sh
source "$source_dir/tests/interop/hosts.sh"
trap 'hosts_stop; find "$scratch" -name stale.webp -exec chattr -i {} + 2>/dev/null || true
  rm -rf "$sockets" "$scratch/pid"; [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The tool this machine runs for the reference outputs: the one installed
# on the hosts.
if [[ $tool == *.deb ]]; then
  dpkg-deb -x "$tool" "$scratch/deb"
  local_tool=$scratch/deb/usr/bin/rgba_to_webp
else
  tool=$(cd "$tool" && pwd)
  local_tool=$tool/rgba_to_webp
fi
[ -x "$local_tool" ] || fail "no rgba_to_webp in $tool"

tarball=$(
  # shellcheck source=scripts/lib/setup.sh
  source "$source_dir/scripts/lib/setup.sh" && source "$source_dir/scripts/lib/roots.sh" &&
    root_tarball "$(debian_release)" openssh-server rsync perl
) || fail "no root for the hosts"

# The README's blocks: the listing, the ssh configuration, and the two
# recipes that name the machines, shared files first.
readme_blocks "$source_dir/README.md" "$scratch"
for file in listing.sh ssh_config hosts1.sh hosts2.sh; do
  [ -f "$scratch/$file" ] || fail "the README lacks the block that makes $file"
done
grep -q -- '--wd \.' "$scratch/hosts1.sh" || fail "the first many-machine recipe is not the shared-file-system one"
grep -q -- '--transferfile' "$scratch/hosts2.sh" || fail "the second many-machine recipe copies no files"
# Each recipe as run here: the README's listing first, the machine list
# given by the caller.
recipe() {
  local file=$scratch/hosts$1.sh list=$2
  { cat "$scratch/listing.sh"; sed "s|-S 8/host1,8/host2,:|-S $list|g" "$file"; } >"$file.run"
  echo "$file.run"
}

hosts_init "$scratch/hosts"
# The README's configuration, its connections' sockets here.
sed -e 's|^Host host1 host2$|Host host1 host2 host3|' \
  -e "s|^\( *ControlPath \).*|\1$sockets/cm-%C|" "$scratch/ssh_config" >"$scratch/hosts/client/extra"
grep -q 'ControlMaster auto' "$scratch/hosts/client/extra" || fail "the README's ssh configuration shares no connection"
host_make host1 "$tarball" "$tool"
host_make host2 "$tarball" "$tool"
host_make host3 "$tarball" -
export PARALLEL_SSH="ssh -F $hosts_ssh_config"

# Runs recipe N over the inputs in WORK with machine list LIST, as typed,
# line after line; the listing goes to WORK/listing, the statuses of the
# commands that failed (the ERR trap's) to WORK/failed.
run_recipe() {
  local n=$1 work=$2 list=$3 script
  script=$(recipe "$n" "$list")
  (cd "$work" && bash -c 'set -o pipefail; trap "echo \$? >>failed" ERR; . "$0"' "$script" \
    >"$work/out" 2>"$work/errors") || true
  touch "$work/failed"
  [ -f "$work/missing.txt" ] || fail "$(basename "$work"): the recipe wrote no missing.txt"
}

# The outputs as this machine's tool writes them: WORK/ref/N.webp for the
# Nth input of WORK/inputs, if it converts.
reference() {
  local work=$1 n=0 raw
  mkdir -p "$work/ref"
  while IFS= read -r -d '' raw; do
    n=$((n + 1))
    "$local_tool" 256 256 82.5 "$work/$raw" "$work/sRGB.icc" "$work/ref/$n.webp" || true
  done <"$work/inputs"
}

# Every input converted (its output byte-identical to the reference) or
# listed, each listed input once; prints the listed inputs, one a line.
converted_or_listed() {
  local work=$1 what=$2 n=0 raw out
  cut -f 2- "$work/missing.txt" | sort >"$work/listed"
  [ -z "$(uniq -d "$work/listed")" ] || fail "$what: listed twice: $(uniq -d "$work/listed")"
  while IFS= read -r -d '' raw; do
    n=$((n + 1))
    grep -qxF -- "$raw" "$work/listed" && continue
    out=$work/${raw%.rgba}.webp
    [ -f "$out" ] || fail "$what: $raw: neither converted nor listed: $(cat "$work/missing.txt")"
    cmp -s "$out" "$work/ref/$n.webp" || fail "$what: $raw: the output differs from this machine's"
  done <"$work/inputs"
}

# The mixed folder: parallel_recipe.sh's inputs and names that shells and
# rsync take apart. name (a word in one input's path) -> the status the job
# log must give it / what the listing must say of it ("-": nothing), for the
# shared-files recipe and the copying one. On a host, the copy's output
# path is no directory: blocked's empty directory is replaced by the file,
# full's, which holds a file, leaves the output where it was made. stale's
# output is an old file that nothing may replace (immutable): the tool
# cannot write it, the return cannot replace it, and the listing must not
# take it for the conversion's.
# (The tables are read through the namerefs want_status and want_listed.)
# shellcheck disable=SC2034
declare -A shared_status=([good_lossy]=0 [with_space]=0 [short]=3 [dir]=3 [blocked]=6 [full]=6 [stale]=6)
declare -A copied_status=([good_lossy]=0 [with_space]=0 [short]=3 [blocked]=0 [full]=0 [stale]=0)
# shellcheck disable=SC2034
declare -A shared_listed=([short]="exit status 3" [dir]="exit status 3" [blocked]="exit status 6" [full]="exit status 6"
  [stale]="exit status 6")
# shellcheck disable=SC2034
declare -A copied_listed=([short]="exit status 3" [full]="not brought back" [stale]="not brought back")
# shellcheck disable=SC2016
odd_names=("it's" 'say "hi"' '-dash' '--' 'é ü' 'ünï' '$(x) `y` ;&|' $'tab\tx' '*?[a]' ' lead')
for name in "${odd_names[@]}"; do
  # shellcheck disable=SC2034
  shared_status[$name]=0
  # shellcheck disable=SC2034
  copied_status[$name]=0
done
make_inputs() {
  local work=$1 frames=$1/frames name
  mkdir -p "$frames/sub/deeper" "$frames/dir.rgba" "$frames/blocked.webp" "$frames/full.webp"
  "$make_sample" 256 256 "$frames/good_lossy.rgba"
  "$make_sample" 256 256 "$frames/sub/with_space here.rgba"
  "$make_sample" 256 256 "$frames/blocked.rgba"
  cp "$frames/blocked.rgba" "$frames/full.rgba"
  touch "$frames/full.webp/keep"
  "$make_sample" 256 256 "$frames/stale.rgba"
  printf 'an old output' >"$frames/stale.webp"
  touch -d 2001-01-01 "$frames/stale.webp"
  chattr +i "$frames/stale.webp" || fail "chattr +i fails in $scratch: the build folder must be on a file system with immutable files"
  head -c 100 "$frames/good_lossy.rgba" >"$frames/short.rgba"
  cp "$source_dir/README.md" "$frames/not-an-input.txt"
  for name in "${odd_names[@]}"; do
    "$make_sample" 256 256 "$frames/sub/deeper/$name.rgba"
  done
  printf 'profile' >"$work/sRGB.icc"
}

for n in 1 2; do
  kind=$([ $n = 1 ] && echo shared || echo copied)
  work=$scratch/$kind
  mkdir -p "$work"
  make_inputs "$work"
  shared=
  [ "$kind" = copied ] || shared=$work
  host_start host1 "$shared"
  host_start host2 "$shared"
  run_recipe $n "$work" 8/host1,8/host2
  [ -f "$work/inputs" ] || fail "$kind: the recipe saved no input list"
  reference "$work"
  declare -n want_status=${kind}_status want_listed=${kind}_listed
  log=$work/convert.log
  [ "$(($(wc -l <"$log") - 1))" = "${#want_status[@]}" ] ||
    fail "$kind: the job log has not one line per input: $(cat "$log")"
  # Each input's number (the log's first column) and the listing's reasons.
  declare -A seq_of=() reason_of=()
  n=0
  while IFS= read -r -d '' raw; do
    n=$((n + 1))
    for name in "${!want_status[@]}"; do
      [[ $raw != *"$name"* ]] || [ -z "${seq_of[$name]:-}" ] || fail "$kind: two inputs hold '$name'"
      [[ $raw != *"$name"* ]] || seq_of[$name]=$n
    done
  done <"$work/inputs"
  while IFS= read -r line; do
    reason_of[${line#*$'\t'}]=${line%%$'\t'*}
  done <"$work/missing.txt"
  failures=0
  for name in "${!want_status[@]}"; do
    [ -n "${seq_of[$name]:-}" ] || fail "$kind: no input holds '$name'"
    line=$(awk -F '\t' -v seq="${seq_of[$name]}" 'NR > 1 && $1 == seq { print $2, $7 }' "$log")
    [[ $line =~ ^host[12]\ ${want_status[$name]}$ ]] ||
      fail "$kind: $name: the job log says '$line', want status ${want_status[$name]} on host1 or host2"
    [ "${want_status[$name]}" = 0 ] || failures=$((failures + 1))
    raw=$(tr '\0' '\n' <"$work/inputs" | sed -n "${seq_of[$name]}p")
    listed=${reason_of[$raw]:-}
    if [ -n "${want_listed[$name]:-}" ]; then
      [[ $listed == "${want_listed[$name]}"* || $listed == *"${want_listed[$name]}" ]] ||
        fail "$kind: $name: listed as '$listed', want '${want_listed[$name]}'"
    else
      [ -z "$listed" ] || fail "$kind: $name: listed as '$listed'"
    fi
  done
  failed=$(sort -u "$work/failed" | paste -sd ' ')
  [ "$failed" = $failures ] || fail "$kind: failing commands' statuses '$failed', want parallel's $failures: $(cat "$work/errors")"
  [ "$(wc -l <"$work/missing.txt")" = "${#want_listed[@]}" ] || fail "$kind: the listing has other lines: $(cat "$work/missing.txt")"
  converted_or_listed "$work" "$kind"
  [ -f "$work/frames/full.webp/keep" ] || fail "$kind: full.webp/ lost its file"
  [ "$(cat "$work/frames/stale.webp")" = 'an old output' ] || fail "$kind: stale.webp changed"
  for host in host1 host2; do
    [ "$(host_logins $host)" = 1 ] || fail "$kind: $host took $(host_logins $host) ssh logins, want 1"
    [ -z "$(host_leftovers $host)" ] || fail "$kind: left in $host's home: $(host_leftovers $host)"
  done
  hosts_close_masters
  host_kill host1
  host_kill host2
  unset -n want_status want_listed
done
echo "both many-machine recipes: every input logged, converted byte for byte or listed, one login a host, nothing left"

# The faults, on the copying recipe: COUNT frames in WORK (80 by default).
fault_inputs() {
  local work=$1 count=${2:-80} i
  mkdir -p "$work/frames/a b"
  "$make_sample" 256 256 "$work/frames/a b/0.rgba"
  for ((i = 1; i < count; i++)); do cp "$work/frames/a b/0.rgba" "$work/frames/a b/$i é.rgba"; done
  printf 'profile' >"$work/sRGB.icc"
}
# fault_run NAME LIST [COUNT [REASON]]: the recipe on machines LIST over
# COUNT frames; every input converted or listed, and with REASON, every
# input listed with it.
fault_run() {
  local what=$1 list=$2 count=${3:-80} reason=${4:-} work=$scratch/$1
  mkdir -p "$work"
  fault_inputs "$work" "$count"
  run_recipe 2 "$work" "$list"
  reference "$work"
  converted_or_listed "$work" "$what"
  [ -z "$reason" ] || [ "$(grep -c "^$reason"$'\t' "$work/missing.txt")" = "$count" ] ||
    fail "$what: not every input listed as '$reason': $(cat "$work/missing.txt")"
}

# host2 down, host3 up without the tool: alone, each loses every input,
# listed so; beside host1, --retries takes the jobs there.
host_start host1
host_start host3
fault_run down 8/host1,8/host2
fault_run all_down 8/host2 10 "ssh to host2 failed"
fault_run no_tool 8/host1,8/host3
fault_run all_no_tool 8/host3 10 "no rgba_to_webp on host3"

# Killed: host2 dies once the log has 20 lines, while parallel runs on.
host_start host2
work=$scratch/killed
mkdir -p "$work"
fault_inputs "$work"
script=$(recipe 2 8/host1,8/host2)
(cd "$work" && bash -c '. "$0"' "$script" >"$work/out" 2>"$work/errors") &
run=$!
until [ -f "$work/convert.log" ] && [ "$(wc -l <"$work/convert.log")" -gt 20 ]; do
  kill -0 $run 2>/dev/null || fail "killed: the run ended before host2 was killed"
  sleep 0.02
done
kill -0 $run 2>/dev/null || fail "killed: the run ended before host2 was killed"
host_kill host2
wait $run || true
reference "$work"
converted_or_listed "$work" killed
# Again with --resume-failed and host2 back: what it leaves out (a status
# of 0 whose output did not come) stays listed, and only that.
host_start host2
sed -i -e '/^find /d' -e 's|^RSYNC_OLD_ARGS=1 parallel |&--resume-failed |' "$script"
grep -q -- --resume-failed "$script" || fail "killed: the copying recipe's parallel line changed"
(cd "$work" && bash -c '. "$0"' "$script" >"$work/out" 2>"$work/errors") || true
converted_or_listed "$work" resumed
! grep -v $'^converted on host[12], not brought back\t' "$work/missing.txt" ||
  fail "resumed: listed with a reason --resume-failed does not leave: $(cat "$work/missing.txt")"
echo "a host down, without the tool, killed, and resumed: every input converted byte for byte or listed"
