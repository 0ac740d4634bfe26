#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# batch_test.sh CASES BATCH TOOL MAKE_SAMPLE [BUILD_DIR SOURCE_DIR]
#   Runs the batch converter BATCH on this machine, with TOOL as the
#   rgba_to_webp on its PATH, over the cases CASES names:
#   one_machine  names of any bytes (spaces, quotes, tabs, newlines, invalid
#                UTF-8, leading dashes), live and dangling symbolic links,
#                outputs beside the inputs and under a folder, failed
#                conversions (a wrong-size input, an output path that is a
#                directory) beside a good old output, a conversion killed
#                by a signal, a worker killed mid-batch, a report and a
#                missing list that cannot be written, usage errors, and a
#                rerun on the missing list that converts the rest;
#   manual_xargs the manual's xargs line for callers who script the tool
#                (SOURCE_DIR's), at 16 x 8, over good and bad inputs;
#   full_disk    the outputs on a small tmpfs that fills (root, in a mount
#                namespace of its own; skipped, status 77, otherwise).
#   hosts        other machines (tests/interop/hosts.sh's stand-in hosts,
#                BUILD_DIR installed on each; root, else skipped): copies
#                sent to two good hosts beside one down from the start, one
#                without the tool, one whose disk fills and one whose
#                returns come back cut short, with a FIFO and a dangling
#                link that cannot be sent; a host killed mid-run; the
#                files shared at the same path over sshfs, served by one
#                host and mounted by the others and this machine; each
#                followed by a run on the missing list that converts the
#                rest. One ssh login a host a run.
#   Every run is checked for the same things: its status; every input
#   either converted by this run (its output whole, decoding with dwebp to
#   the size asked) or named in the missing list and the report, never both
#   and never neither; the missing list exactly the inputs not converted;
#   no temporary file left; an old output of an input not converted left
#   as it was. Each run prints "inputs N, converted N, listed N, lost 0".
set -euo pipefail
cases=$1
batch=$(realpath "$2")
tool=$(realpath "$3")
make_sample=$(realpath "$4")
build_dir=${5:+$(realpath "$5")}
source_dir=${6:+$(realpath "$6")}
# The tmpfs of the full disks go in a mount namespace of its own, gone with it.
if [[ " $cases " == *" full_disk "* || " $cases " == *" hosts "* ]] && [ -z "${IN_NAMESPACE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    sudo -n true 2>/dev/null ||
      { echo "SKIP: the full disk's tmpfs and the stand-in hosts need root (or sudo without a password)"; exit 77; }
    exec sudo -n "$(realpath "$0")" "$@"
  fi
  exec env IN_NAMESPACE=1 unshare --mount --propagation private "$(realpath "$0")" "$@"
fi
command -v dwebp >/dev/null || { echo "FAIL: dwebp (Debian's webp) is not installed"; exit 1; }
scratch=$(mktemp -d)
trap 'umount "$scratch/small" 2>/dev/null || true; [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT
cd "$scratch"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A tool that acts as TOOL but for inputs whose name holds "@signal" (it
# kills itself) or "@worker" (it leaves a partial output and kills the
# worker that ran it, and so that worker's other inputs go unconverted).
mkdir bin faulty
ln -s "$tool" bin/rgba_to_webp
cat >faulty/rgba_to_webp <<EOF
#!/bin/sh
case \$4 in
  *@signal*) kill -9 \$\$ ;;
  *@worker*) printf RIFF >"\$6"; kill -9 \$PPID; exit 0 ;;
esac
exec "$tool" "\$@"
EOF
chmod +x faulty/rgba_to_webp
printf 'profile' >sRGB.icc

# names: one path a line, as printf %q writes it (so that any byte fits).
# expect_run NAME STATUS INPUTS OUTDIR ARGS...: runs BATCH with ARGS, the
# report in NAME.report and the missing list in NAME.missing, and checks it
# against INPUTS (the file of %q lines naming every input of the run) with
# outputs beside them or under OUTDIR ("" for beside). Each input whose
# output existed before the run is compared with its saved copy when not
# converted. Sets converted and listed.
expect_run() {
  local name=$1 want=$2 inputs=$3 outdir=$4 status=0
  shift 4
  local before=$scratch/$name.before
  mkdir -p "$before"
  save_old "$inputs" "$outdir" "$before"
  touch "$scratch/$name.start"
  # (sshfs gives whole seconds: the shared runs wait one.)
  sleep "${stamp_wait:-0.01}"
  PATH=${run_path:-$scratch/bin}:/usr/bin:/bin "$batch" -r "$scratch/$name.report" -m "$scratch/$name.missing" "$@" \
    >"$scratch/$name.stdout" 2>"$scratch/$name.stderr" || status=$?
  [ "$status" = "$want" ] ||
    fail "$name: status $status, want $want: $(cat "$scratch/$name.stderr" "$scratch/$name.report" 2>/dev/null)"
  [ ! -s "$scratch/$name.stdout" ] || fail "$name: printed on the standard output: $(cat "$scratch/$name.stdout")"
  check_accounting "$name" "$inputs" "$outdir" "$before"
}

# output_of INPUT OUTDIR: where the batch puts the input's output.
output_of() {
  local out=${1%.rgba}.webp
  if [ -n "$2" ]; then
    out=${out#"${out%%[!/]*}"}
    out=$2/$out
  fi
  printf '%s' "$out"
}

# save_old INPUTS OUTDIR DIR: a copy of each output already there, as DIR/N.
save_old() {
  local n=0 raw out
  while IFS= read -r line; do
    eval "raw=$line"
    out=$(output_of "$raw" "$2")
    n=$((n + 1))
    if [ -f "$out" ]; then cp -- "$out" "$3/$n"; fi
  done <"$1"
}

check_accounting() {
  local name=$1 inputs=$2 outdir=$3 before=$4 n=0 raw out line total=0 quoted
  converted=0 listed=0
  local -A missing=()
  while IFS= read -r -d '' raw; do
    [ -z "${missing[$raw]+x}" ] || fail "$name: the missing list names $(printf %q "$raw") twice"
    missing[$raw]=1
  done <"$scratch/$name.missing"
  while IFS= read -r line; do
    eval "raw=$line"
    total=$((total + 1))
    n=$((n + 1))
    out=$(output_of "$raw" "$outdir")
    quoted=$(printf %q "$raw")
    if [ -n "${missing[$raw]+x}" ]; then
      listed=$((listed + 1))
      unset 'missing[$raw]'
      # The report's first field is the path, as the manual quotes it.
      [ "$(report_reason "$name" "$raw")" != "" ] || fail "$name: $quoted is missing, but the report gives no reason"
      if [ -f "$before/$n" ]; then
        cmp -s -- "$before/$n" "$out" || fail "$name: $quoted failed, and its old output changed"
      elif [ -e "$out" ] && [ ! -d "$out" ]; then
        fail "$name: $quoted failed, and left $(printf %q "$out")"
      fi
    else
      [ -f "$out" ] && [ "$out" -nt "$scratch/$name.start" ] ||
        fail "$name: $quoted is neither converted by this run nor listed (lost)"
      decodes "$out" || fail "$name: $(printf %q "$out"), converted, does not decode to the size asked"
      converted=$((converted + 1))
    fi
  done <"$inputs"
  [ ${#missing[@]} = 0 ] || fail "$name: the missing list names inputs that are not: $(printf '%q ' "${!missing[@]}")"
  local temporaries
  # (Not in the stand-in hosts' own roots: a host killed while it converts
  # copies leaves its temporary folder there, as the manual says.)
  temporaries=$(find . -path './hosts*' -prune -o -name '.*.rgba_to_webp_batch-*' -print | head -5)
  [ -z "$temporaries" ] || fail "$name: temporary files left: $temporaries"
  tail -n 1 "$scratch/$name.report" | grep -qxE "# $total inputs, $converted converted, $listed missing( \(listed in .*\))?" ||
    fail "$name: the report's counts are not $total, $converted, $listed: $(tail -n 1 "$scratch/$name.report")"
  echo "$name: inputs $total, converted $converted, listed $listed, lost 0"
}

# report_reason NAME INPUT: the report's fields after the path for INPUT.
report_reason() {
  local quoted
  if [[ $2 =~ ^[A-Za-z0-9_./+,:=@%-]+$ ]]; then quoted=$2; else quoted=$(quote "$2"); fi
  # (In the environment: awk would read the backslashes of -v p=.)
  P=$quoted awk -F '\t' -v OFS='\t' '$1 == ENVIRON["P"] { $1 = ""; print substr($0, 2) }' "$scratch/$1.report"
}

# quote NAME: NAME as the report quotes it, in bash's $'...'.
quote() {
  local s=$1 out="" i c code valid=1
  iconv -f UTF-8 -t UTF-8 <<<"$s" >/dev/null 2>&1 || valid=0
  local LC_ALL=C
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      \\ | \') out+="\\$c" ;;
      $'\n') out+='\n' ;;
      $'\t') out+='\t' ;;
      *)
        printf -v code %d "'$c"
        if ((code < 0)); then code=$((code + 256)); fi
        if ((code < 32 || code == 127 || (code > 127 && !valid))); then printf -v c '\\x%02x' "$code"; fi
        out+=$c
        ;;
    esac
  done
  printf "\$'%s'" "$out"
}

# decodes FILE: a whole WebP file of 16 x 8 pixels.
decodes() {
  rm -f "$scratch/decoded.pam" && dwebp -quiet -pam -o "$scratch/decoded.pam" -- "$1" &&
    [ "$(head -c 200 "$scratch/decoded.pam" | grep -a -m 2 -E '^(WIDTH|HEIGHT) ' | paste -sd ' ')" = "WIDTH 16 HEIGHT 8" ]
}

# expect_reason NAME INPUT PATTERN: the report's reason for INPUT matches.
expect_reason() {
  local reason
  reason=$(report_reason "$1" "$2")
  grep -qE -- "$3" <<<"$reason" || fail "$1: the report says '$reason' of $(printf %q "$2"), want /$3/"
}

# The inputs of the first cases: good ones with names of all kinds, in a
# subfolder too, symbolic links, and bad ones.
make_frames() {
  local frames=$1 name
  mkdir -p "$frames/sub dir" "$frames/dir.rgba"
  for name in plain 'with space' "it's" 'say "hi"' $'tab\there' $'new\nline' $'bad\xffbyte' \
    'ünïcode' '-leading-dash' '$(touch pwned)' '*' 'sub dir/inner'; do
    "$make_sample" 16 8 "$frames/$name.rgba"
  done
  ln -s plain.rgba "$frames/live link.rgba"
  ln -s nowhere.rgba "$frames/dangling.rgba"
  head -c 100 "$frames/plain.rgba" >"$frames/short.rgba"
  "$make_sample" 16 8 "$frames/blocked.rgba"
  mkdir "$frames/blocked.webp"
  cp "$frames/plain.rgba" "$frames/dir.rgba/found.rgba"
  cp "$frames/plain.rgba" "$frames/not-an-input.raw"
}
# list_frames FOLDER: the inputs the batch must find there, as %q lines.
list_frames() {
  find -L "$1" ! -type d -name '*.rgba' -print0 | while IFS= read -r -d '' raw; do printf '%q\n' "$raw"; done
}

one_machine() {
  make_frames frames
  list_frames frames >all.inputs
  [ "$(wc -l <all.inputs)" = 17 ] || fail "the frames are not 17 inputs: $(cat all.inputs)"
  # A good old output beside a bad input: it must stay.
  "$make_sample" 16 8 old.rgba
  "$tool" 16 8 50 old.rgba sRGB.icc frames/short.webp

  # Beside the inputs: the bad ones listed with the tool's status and its
  # meaning, the output path that is a directory with the rename's failure.
  expect_run beside 1 all.inputs "" 16 8 82.5 sRGB.icc frames
  [ "$listed" = 3 ] || fail "beside: $listed inputs listed, want 3 (short, dangling, blocked)"
  expect_reason beside frames/short.rgba $'^this machine\tstatus 3\tThe pixel file is unreadable, or not width x height x 4 bytes long\\.$'
  expect_reason beside frames/dangling.rgba $'^this machine\tstatus 3\t'
  expect_reason beside frames/blocked.rgba $'^this machine\tnot converted\tcannot rename it into place: Is a directory$'
  grep -qF "$(quote $'frames/new\nline.rgba')" beside.report && fail "beside: the good input with a newline is reported"

  # Under a folder, from a list on standard input and a folder together,
  # naming inputs twice: each converted once, at its path under the folder.
  find frames -name 'p*.rgba' -print0 >plain.list
  expect_run under 1 all.inputs out -o out --list - 16 8 100 sRGB.icc frames <plain.list
  [ "$listed" = 2 ] || fail "under: $listed inputs listed, want 2 (short, dangling)"
  [ -f "out/frames/sub dir/inner.webp" ] || fail "under: no out/frames/sub dir/inner.webp"

  # The rerun on the missing list, once the inputs are fixed: all converted.
  cp frames/plain.rgba frames/short.rgba
  ln -sf plain.rgba frames/dangling.rgba
  rmdir frames/blocked.webp
  tr '\0' '\n' <beside.missing | sort >rerun.want
  while IFS= read -r -d '' raw; do printf '%q\n' "$raw"; done <beside.missing >rerun.inputs
  expect_run rerun 0 rerun.inputs "" --list beside.missing 16 8 82.5 sRGB.icc
  [ "$converted" = 3 ] || fail "rerun: converted $converted, want 3"
  [ ! -s rerun.missing ] || fail "rerun: the missing list is not empty"

  # The tool killed by a signal, and a worker killed mid-batch (all its
  # inputs go unconverted, its temporary file is removed): one job, two
  # inputs a worker, so that the last worker's two are listed.
  mkdir faults
  for name in a b @signal c @worker d; do "$make_sample" 16 8 "faults/$name.rgba"; done
  printf '%q\n' faults/a.rgba faults/b.rgba faults/@signal.rgba faults/c.rgba faults/@worker.rgba faults/d.rgba >faults.inputs
  tr '\n' '\0' <faults.inputs >faults.list
  run_path=$scratch/faulty expect_run faults 1 faults.inputs "" -j 1 -n 2 --list faults.list 16 8 82.5 sRGB.icc
  expect_reason faults faults/@signal.rgba $'^this machine\tsignal 9\t'
  expect_reason faults faults/@worker.rgba $'^this machine\tnot converted\tno result recorded'
  expect_reason faults faults/d.rgba $'^this machine\tnot converted\tno result recorded'
  [ "$listed" = 3 ] || fail "faults: $listed listed, want 3"
  # Then the rest, with the tool as it is.
  while IFS= read -r -d '' raw; do printf '%q\n' "$raw"; done <faults.missing >faults2.inputs
  expect_run faults2 0 faults2.inputs "" --list faults.missing 16 8 82.5 sRGB.icc
  # A parallel that ends without running a batch (as one that cannot write
  # its temporary files does): all listed, and the run failed.
  mkdir broken
  printf '#!/bin/sh\ncat >/dev/null\necho "parallel: no room" >&2\n' >broken/parallel
  chmod +x broken/parallel
  run_path=$scratch/broken:$scratch/bin expect_run unrun 2 faults2.inputs "" -S : --list faults.missing 16 8 82.5 sRGB.icc
  [ "$listed" = 3 ] || fail "unrun: $listed listed, want 3"
  grep -qx '# not every batch was run: parallel: no room' unrun.report || fail "unrun: the report says $(grep '^#' unrun.report)"

  # Its own writes failing: the report, the missing list (all converted
  # otherwise), and what could not run at all.
  # Each: the arguments before the conversion's; the inputs are the six
  # good ones and, where the missing list must hold one, a short input.
  local status args
  head -c 10 faults/a.rgba >short.rgba
  printf 'short.rgba\0' >short.list
  local -a writes=("-r /dev/full -m w.missing" "-r w.report -m /dev/full --list short.list"
    "-r nowhere/report -m w.missing" "-r w.report -m nowhere/missing")
  for args in "${writes[@]}"; do
    status=0
    # shellcheck disable=SC2086 # the words of each case
    PATH=$scratch/bin:/usr/bin:/bin "$batch" $args 16 8 82.5 sRGB.icc faults 2>w.stderr || status=$?
    [ "$status" = 2 ] || fail "'$args': status $status, want 2"
    grep -q 'could not write the report or the missing list' w.stderr || fail "'$args': $(cat w.stderr)"
    echo "'$args': status 2"
  done
  local -a usage=("16 8 82.5 sRGB.icc" "16 8 82.5 nowhere.icc faults" "-j 0 16 8 82.5 sRGB.icc faults"
    "--list nowhere.list 16 8 82.5 sRGB.icc" "16 8 82.5 sRGB.icc nowhere" "--bogus 16 8 82.5 sRGB.icc faults")
  for args in "${usage[@]}"; do
    status=0
    # shellcheck disable=SC2086 # the words of each case
    PATH=$scratch/bin:/usr/bin:/bin "$batch" $args 2>w.stderr || status=$?
    [ "$status" = 2 ] && [ -s w.stderr ] || fail "'$args': status $status, want 2 with a message"
  done
  if command -v -p rgba_to_webp >/dev/null; then
    echo "no tool on PATH: not tried, the system has one"
  else
    status=0
    PATH=/usr/bin:/bin "$batch" 16 8 82.5 sRGB.icc faults 2>w.stderr || status=$?
    [ "$status" = 2 ] && grep -q 'no rgba_to_webp' w.stderr || fail "no tool on PATH: status $status: $(cat w.stderr)"
  fi
}

full_disk() {
  mkdir -p frames small
  local i
  for i in $(seq -w 1 40); do "$make_sample" --noise 16 8 "frames/f$i.rgba"; done
  # A 16 x 8 noise frame is some hundreds of bytes lossless; the tmpfs holds
  # a few dozen blocks.
  mount -t tmpfs -o size=64k tmpfs small
  # Good old outputs of the last five inputs on it, which the disk is full
  # by then: they must stay as they were.
  mkdir -p small/frames
  for i in 36 37 38 39 40; do "$tool" 16 8 100 frames/f$i.rgba sRGB.icc small/frames/f$i.webp; done
  printf '%s\0' frames/f*.rgba >full.list
  printf '%s\n' frames/f*.rgba >full.inputs
  expect_run full 1 full.inputs small -o small -j 4 --list full.list 16 8 100 sRGB.icc
  [ "$listed" -gt 0 ] && [ "$converted" -gt 0 ] || fail "full: converted $converted, listed $listed: the disk did not fill part-way"
  grep -E $'\tstatus 6\t.* The file system of /.*/small/frames is full: [0-9]+ bytes free\.$' full.report >/dev/null ||
    fail "full: no input reported as failing on a full disk: $(head -3 full.report)"
  # Room again: the rerun on the missing list converts the rest.
  umount small
  mount -t tmpfs -o size=1m tmpfs small
  while IFS= read -r -d '' raw; do printf '%q\n' "$raw"; done <full.missing >full2.inputs
  expect_run full2 0 full2.inputs small -o small --list full.missing 16 8 100 sRGB.icc
  umount small
}

# hosts_frames DIR N: N good 16 x 8 frames with names of all kinds, and one
# too short, under DIR; their paths, as %q lines, in DIR.inputs.
hosts_frames() {
  local dir=$1 i name
  local -a names=('plain' 'with space' "it's" 'say "hi"' $'new\nline' $'bad\xffbyte' 'ünïcode' '-dash' '$(x)')
  mkdir -p "$dir/sub"
  for ((i = 0; i < $2; i++)); do
    name="$dir/sub/${names[i % ${#names[@]}]} $i.rgba"
    "$make_sample" 16 8 "$name"
  done
  head -c 10 "$dir/sub/plain 0.rgba" >"$dir/short.rgba"
  list_frames "$dir" >"$dir.inputs"
}

# hosts_mark NAME...: remembers each host's ssh logins so far;
# logins_since NAME...: each one's logins since, as "NAME:N ".
declare -A logins_before=()
hosts_mark() {
  local h
  for h in "$@"; do logins_before[$h]=$(host_logins "$h"); done
}
logins_since() {
  local h
  for h in "$@"; do printf '%s:%s ' "$h" $(($(host_logins "$h") - ${logins_before[$h]})); done
}

# missing_inputs NAME: the run's missing list as %q lines.
missing_inputs() { while IFS= read -r -d '' raw; do printf '%q\n' "$raw"; done <"$1.missing"; }

# shellcheck disable=SC2154 # host_root and hosts_ssh_config are hosts.sh's
hosts() {
  [ -n "$build_dir" ] && [ -n "$source_dir" ] || fail "hosts: no BUILD_DIR and SOURCE_DIR"
  local command tarball h
  for command in parallel ssh unshare nsenter sshfs fusermount3; do
    command -v "$command" >/dev/null || fail "$command is not installed"
  done
  tarball=$(
    # shellcheck source=scripts/lib/setup.sh
    source "$source_dir/scripts/lib/setup.sh" && source "$source_dir/scripts/lib/roots.sh" &&
      root_tarball "$(debian_release)" openssh-server perl sshfs
  ) || fail "no root for the hosts"
  net=$scratch/net
  trap 'cd /; umount "$scratch/hosts/full/tmp" "$scratch/work-full" 2>/dev/null || true; fusermount3 -u -z "$net" 2>/dev/null || true
    hosts_stop; [ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT
  hosts_init "$scratch/hosts"
  for h in good1 good2 down full short slow; do host_make "$h" "$tarball" "$build_dir"; done
  host_make notool "$tarball" -
  local full=${host_root[full]} short=${host_root[short]} slow=${host_root[slow]}
  [ -n "$full" ] && [ -n "$short" ] && [ -n "$slow" ] || fail "the hosts have no roots"
  # full: a /tmp that fills, where the copies are converted.
  mount -t tmpfs -o size=48k tmpfs "$full/tmp"
  # short: each archive of outputs cut short on its way back.
  printf '#!/bin/sh\ncase $1 in\n  -c) /usr/bin/tar "$@" | head -c 3000 ;;\n  *) exec /usr/bin/tar "$@" ;;\nesac\n' \
    >"$short/usr/local/bin/tar"
  # slow: each conversion waits a little, so that it is killed mid-run.
  mv "$slow/usr/local/bin/rgba_to_webp" "$slow/usr/local/bin/rgba_to_webp.real"
  printf '#!/bin/sh\nsleep 0.05\nexec rgba_to_webp.real "$@"\n' >"$slow/usr/local/bin/rgba_to_webp"
  chmod +x "$short/usr/local/bin/tar" "$slow/usr/local/bin/rgba_to_webp"
  for h in good1 good2 down full short slow notool; do host_start "$h"; done
  host_kill down
  export PARALLEL_SSH="ssh -F $hosts_ssh_config"

  # Copies: the down host left out, the batches failing for want of the
  # tool retried elsewhere, the full disk's and the cut returns' listed.
  # (And two that cannot be sent: a FIFO, not waited on, and a dangling link.)
  hosts_frames copies 90
  mkfifo copies/fifo.rgba
  ln -s nowhere.rgba copies/dangling.rgba
  list_frames copies >copies.inputs
  hosts_mark good1 good2 full short notool
  expect_run copy 1 copies.inputs "" -S good1,good2,down,notool,full,short --copy -n 6 16 8 100 sRGB.icc copies
  expect_reason copy copies/fifo.rgba $'^this machine\tnot converted\tcannot send it: not a file$'
  expect_reason copy copies/dangling.rgba $'^this machine\tnot converted\tcannot read it to send it: No such file or directory$'
  rm copies/fifo.rgba copies/dangling.rgba
  cp "copies/sub/plain 0.rgba" copies/fifo.rgba
  cp "copies/sub/plain 0.rgba" copies/dangling.rgba
  [ "$(logins_since good1 good2 full short notool)" = "good1:1 good2:1 full:1 short:1 notool:1 " ] ||
    fail "copy: logins $(logins_since good1 good2 full short notool), want one each"
  grep -q '^# down was left out: ssh could not log in' copy.report || fail "copy: the down host is not reported"
  # Which host a batch lands on, and whether a failed one is retried on a
  # good host, is parallel's choice: each failure is checked where the
  # report names that host. (full: the records themselves may not fit
  # there, then the batch's message.)
  local full_disk=$'\tfull\t(status 6\t.* The file system of /tmp/[^ ]+ is full: [0-9]+ bytes free\\.|not converted\t.*: the file system of /tmp/[^ ]+ there is full: [0-9]+ bytes free)$'
  local cut_short=$'\tshort\tnot converted\t'
  # (The short input fails with its own status wherever it goes.)
  local others
  others=$(grep -v '^copies/short.rgba' copy.report)
  ! grep $'\tfull\t' <<<"$others" | grep -qvE "$full_disk" ||
    fail "copy: full's inputs not failed by its full disk: $(grep $'\tfull\t' <<<"$others" | grep -vE "$full_disk" | head -3)"
  ! grep $'\tshort\t' <<<"$others" | grep -qvE "$cut_short" ||
    fail "copy: short's inputs not lost on their way back: $(grep $'\tshort\t' <<<"$others" | grep -vE "$cut_short" | head -3)"
  grep -qE $'^copies/short.rgba\t([a-z0-9]+\tstatus 3\t|full\t|short\tnot converted\t)' copy.report ||
    fail "copy: the short input is not reported: $(grep '^copies/short.rgba' copy.report)"
  ! grep -q $'\tnotool\t' copy.report || fail "copy: the batches without a tool were not retried: $(grep notool copy.report | head -3)"
  for h in good1 full short notool; do
    [ -z "$(host_leftovers "$h")" ] || fail "copy: left in $h's home: $(host_leftovers "$h")"
  done
  # The rest, on the good hosts, one named twice (still one login, and no
  # connection left behind): all but the short input.
  missing_inputs copy >copy2.inputs
  hosts_mark good1 good2
  expect_run copy2 1 copy2.inputs "" -S good1,good2,1/good1 --copy --list copy.missing 16 8 100 sRGB.icc
  [ "$listed" = 1 ] || fail "copy2: $listed listed, want 1 (the short input)"
  [ "$(logins_since good1 good2)" = "good1:1 good2:1 " ] || fail "copy2: logins $(logins_since good1 good2), want one each"
  sleep 0.5
  ! pgrep -f -- '-o ControlMaster=yes -f -N -- good1$' >/dev/null ||
    fail "copy2: an ssh connection to good1 is left running: $(pgrep -af -- '-o ControlMaster=yes -f -N -- good1$')"

  # This machine's work folder runs out of room while the batches are
  # made: what was not made is listed, and the run fails as one that could
  # not run. (Its path is too long for the ssh connections' sockets, which
  # go elsewhere.)
  mkdir -p work-full
  mount -t tmpfs -o nr_inodes=40,size=1m tmpfs work-full
  hosts_frames workfull 60
  TMPDIR=$scratch/work-full expect_run workfull 2 workfull.inputs "" -S good1 --copy -n 1 16 8 100 sRGB.icc workfull
  umount work-full
  [ "$listed" -gt 0 ] || fail "workfull: none listed: the work folder did not fill"
  grep -q ': not every batch was made$' workfull.report || fail "workfull: the report does not say so: $(tail -3 workfull.report)"
  ! grep -q '^# good1 was left out' workfull.report || fail "workfull: $(grep '^# good1 was left out' workfull.report)"

  # Copies under an output folder, the slow host killed once it converts:
  # its batches go to the good host.
  hosts_frames killed 120
  (
    while [ -z "$(find "$slow/tmp" -mindepth 2 -name list 2>/dev/null)" ]; do sleep 0.05; done
    sleep 0.2
    host_kill slow
  ) &
  local killer=$!
  expect_run killed 1 killed.inputs out -S slow,good1 --copy -n 10 -o out 16 8 82.5 sRGB.icc killed
  wait "$killer"
  [ "$listed" = 1 ] || fail "killed: $listed listed, want 1 (the short input): $(head -3 killed.report)"

  # Shared files over sshfs: nfs serves its /export, which good1, good2,
  # notool and this machine mount at the same path, each through its own
  # sftp connection (the hosts' mounts in their own namespaces, with a
  # /dev/fuse made there); notool's batches are retried elsewhere.
  umount "$full/tmp"
  hosts_stop
  hosts_init "$scratch/hosts2"
  host_make nfs "$tarball" -
  for h in good1 good2; do host_make "$h" "$tarball" "$build_dir"; done
  host_make notool "$tarball" -
  echo "Subsystem sftp internal-sftp" >>"${host_root[nfs]}/etc/ssh/sshd_config"
  mkdir -p "${host_root[nfs]}/export" "$net"
  for h in nfs good1 good2 notool; do host_start "$h"; done
  local root options=-odir_cache=no,attr_timeout=0,entry_timeout=0,negative_timeout=0
  for h in good1 good2 notool; do
    root=${host_root[$h]}
    mkdir -p "$root$net"
    cp "$hosts_scratch/client/id" "$root/root/.ssh/id"
    sed 's|IdentityFile .*|IdentityFile /root/.ssh/id|' "$hosts_scratch/client/nfs.config" >"$root/root/.ssh/config"
    nsenter -t "${host_pid[$h]}" -m mknod -m 666 "$root/dev/fuse" c 10 229
    nsenter -t "${host_pid[$h]}" -m -p -- chroot "$root" sshfs "$options" -F /root/.ssh/config nfs:/export "$net" ||
      fail "$h cannot mount nfs:/export"
  done
  sshfs "$options" -F "$hosts_ssh_config" nfs:/export "$net" || fail "this machine cannot mount nfs:/export"
  grep -q " $net fuse.sshfs " /proc/mounts || fail "no sshfs at $net"
  export PARALLEL_SSH="ssh -F $hosts_ssh_config"
  cd "$net"
  local stamp_wait=1
  cp "$scratch/sRGB.icc" .
  hosts_frames shared 90
  hosts_mark good1 good2 notool
  expect_run shared 1 shared.inputs "" -S good1,good2,notool,1/: -n 6 16 8 100 sRGB.icc shared
  [ "$listed" = 1 ] || fail "shared: $listed listed, want 1 (the short input): $(head -3 "$scratch/shared.report")"
  [ "$(logins_since good1 good2 notool)" = "good1:1 good2:1 notool:1 " ] ||
    fail "shared: logins $(logins_since good1 good2 notool), want one each"
  local served
  served=$(find "${host_root[nfs]}/export/shared" -name '*.webp' -print0 | tr -cd '\0' | wc -c)
  [ "$served" = 90 ] || fail "shared: nfs holds $served outputs, want 90"
  cp "shared/sub/plain 0.rgba" shared/short.rgba
  missing_inputs "$scratch/shared" >shared2.inputs
  expect_run shared2 0 shared2.inputs "" -S good1,good2 --list "$scratch/shared.missing" 16 8 100 sRGB.icc
  cd "$scratch"
}

manual_xargs() {
  [ -n "$source_dir" ] || fail "manual_xargs: no SOURCE_DIR"
  # shellcheck source=tests/batch/manual.sh
  source "$source_dir/tests/batch/manual.sh"
  manual_xargs_line "$source_dir/docs/rgba_to_webp_batch.1.md" 16 8 >xargs.sh
  grep -q 'xargs -0' xargs.sh || fail "the manual has no xargs line: $(cat xargs.sh)"
  mkdir -p "$scratch/xargs/frames/sub"
  mv xargs.sh "$scratch/xargs/" && cp sRGB.icc "$scratch/xargs/"
  cd "$scratch/xargs"
  "$make_sample" 16 8 "frames/sub/a b.rgba"
  "$make_sample" 16 8 $'frames/new\nline.rgba'
  head -c 10 "frames/sub/a b.rgba" >frames/short.rgba
  local status=0
  PATH=$scratch/bin:$PATH bash xargs.sh 2>xargs.err || status=$?
  [ "$status" = 123 ] || fail "the manual's xargs line: status $status, want 123"
  [ "$(cat xargs.err)" = "frames/short.rgba: exit status 3" ] || fail "the manual's xargs line said: $(cat xargs.err)"
  decodes "frames/sub/a b.webp" && decodes $'frames/new\nline.webp' || fail "the manual's xargs line: an output does not decode"
  [ -z "$(find frames -name '*.tmp' -o -name short.webp)" ] || fail "the manual's xargs line left $(find frames -name '*.tmp' -o -name short.webp)"
  echo "the manual's xargs line: inputs 3, converted 2, listed 1, lost 0"
}

# At the top level: hosts.sh's arrays are global, for the trap too.
if [[ " $cases " == *" hosts "* ]]; then
  [ -n "$source_dir" ] || fail "hosts: no SOURCE_DIR"
  # shellcheck source=tests/interop/hosts.sh
  source "$source_dir/tests/interop/hosts.sh"
fi
for case in $cases; do
  "$case"
done
echo "batch: $cases passed"
