#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# batch_test.sh CASES BATCH TOOL MAKE_SAMPLE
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
#   full_disk    the outputs on a small tmpfs that fills (root, in a mount
#                namespace of its own; skipped, status 77, otherwise).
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
# The full disk's tmpfs goes in a mount namespace of its own, gone with it.
if [[ " $cases " == *" full_disk "* ]] && [ -z "${IN_NAMESPACE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: the full disk's tmpfs needs root"
    exit 77
  fi
  exec env IN_NAMESPACE=1 unshare --mount --propagation private "$(realpath "$0")" "$@"
fi
command -v dwebp >/dev/null || { echo "FAIL: dwebp (Debian's webp) is not installed"; exit 1; }
scratch=$(mktemp -d)
trap '[ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"' EXIT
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
  sleep 0.01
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
      unset "missing[$raw]"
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
  temporaries=$(find . -name '.*.rgba_to_webp_batch-*' | head -5)
  [ -z "$temporaries" ] || fail "$name: temporary files left: $temporaries"
  tail -n 1 "$scratch/$name.report" | grep -qxE "# $total inputs, $converted converted, $listed missing( \(listed in .*\))?" ||
    fail "$name: the report's counts are not $total, $converted, $listed: $(tail -n 1 "$scratch/$name.report")"
  echo "$name: inputs $total, converted $converted, listed $listed, lost 0"
}

# report_reason NAME INPUT: the report's fields after the path for INPUT.
report_reason() {
  local quoted
  if [[ $2 =~ ^[A-Za-z0-9_./+,:=@%-]+$ ]]; then quoted=$2; else quoted=$(quote "$2"); fi
  awk -F '\t' -v OFS='\t' -v p="$quoted" '$1 == p { $1 = ""; print substr($0, 2) }' "$scratch/$1.report"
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

  # The tool killed by a signal, and a worker killed mid-batch (its other
  # inputs go unconverted, its temporary file is removed): one worker with
  # all five inputs, so that the four after the kill are listed.
  mkdir faults
  for name in a b @signal c @worker d; do "$make_sample" 16 8 "faults/$name.rgba"; done
  printf '%q\n' faults/a.rgba faults/b.rgba faults/@signal.rgba faults/c.rgba faults/@worker.rgba faults/d.rgba >faults.inputs
  tr '\n' '\0' <faults.inputs >faults.list
  run_path=$scratch/faulty expect_run faults 1 faults.inputs "" -j 1 -n 6 --list faults.list 16 8 82.5 sRGB.icc
  expect_reason faults faults/@signal.rgba $'^this machine\tsignal 9\t'
  expect_reason faults faults/@worker.rgba $'^this machine\tnot converted\tno result recorded'
  expect_reason faults faults/d.rgba $'^this machine\tnot converted\tno result recorded'
  [ "$listed" = 3 ] || fail "faults: $listed listed, want 3"
  # Then the rest, with the tool as it is.
  while IFS= read -r -d '' raw; do printf '%q\n' "$raw"; done <faults.missing >faults2.inputs
  expect_run faults2 0 faults2.inputs "" --list faults.missing 16 8 82.5 sRGB.icc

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
  grep -E $'\tstatus 6\t.* The file system of small/frames is full: [0-9]+ bytes free\.$' full.report >/dev/null ||
    fail "full: no input reported as failing on a full disk: $(head -3 full.report)"
  # Room again: the rerun on the missing list converts the rest.
  umount small
  mount -t tmpfs -o size=1m tmpfs small
  while IFS= read -r -d '' raw; do printf '%q\n' "$raw"; done <full.missing >full2.inputs
  expect_run full2 0 full2.inputs small -o small --list full.missing 16 8 100 sRGB.icc
  umount small
}

for case in $cases; do
  "$case"
done
echo "batch: $cases passed"
