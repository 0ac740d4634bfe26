#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# rgba_to_webp_batch: converts many raw RGBA files with rgba_to_webp, with
# xargs on this machine and GNU parallel over ssh on others.
# docs/rgba_to_webp_batch.1.md is its manual; the build makes the installed
# command from this file, putting in the tool's exit statuses and their
# meanings from src/cli/exit_status.h, and the free space below which a
# file system is reported full (src/batch/CMakeLists.txt).
set -uo pipefail

# "STATUS<TAB>MEANING" lines, one per status of rgba_to_webp.
readonly statuses='@RGBA_TO_WEBP_EXIT_STATUSES@'
# The statuses of this command (the manual's EXIT STATUS).
readonly k_converted=0 k_missing=1 k_failed=2

program=${0##*/}
usage() {
  cat <<EOF
usage: $program [OPTION]... WIDTH HEIGHT QUALITY PROFILE [FOLDER]...
Converts every *.rgba under each FOLDER, and each input named in a --list,
with rgba_to_webp WIDTH HEIGHT QUALITY INPUT PROFILE OUTPUT.
  -0, --list FILE      also the inputs FILE names, NUL-separated (- reads standard input)
  -o, --output DIR     each output under DIR at its input's path (default: beside it)
  -j, --jobs N         conversions at a time on each machine (default: its number of cores)
  -n, --batch N        inputs per worker process (default: up to 32), or per batch sent
                       to another machine (default: up to 512, and up to 64 MiB of pixels)
  -S, --sshlogin LIST  the machines, in GNU parallel's --sshlogin syntax (: is this one)
      --copy           send the inputs to the machines and bring the outputs back
                       (default with -S: the machines share the files at the same paths)
  -r, --report FILE    the report (default: standard error)
  -m, --missing FILE   the NUL-separated list of inputs not converted (default: missing.list)
  -h, --help           this text
See rgba_to_webp_batch(1).
EOF
}

# fatal MESSAGE: says why nothing or not all could run, and exits.
fatal() {
  echo "$program: $*" >&2
  exit $k_failed
}

options=$(getopt -n "$program" -o 0:o:j:n:S:r:m:h \
  -l list:,output:,jobs:,batch:,sshlogin:,copy,report:,missing:,help -- "$@") ||
  { usage >&2; exit $k_failed; }
eval set -- "$options"
lists=() output_dir="" jobs="" batch="" logins="" copy=0 report="" missing=missing.list
while true; do
  case $1 in
    -0 | --list) lists+=("$2"); shift 2 ;;
    -o | --output) output_dir=$2; shift 2 ;;
    -j | --jobs) jobs=$2; shift 2 ;;
    -n | --batch) batch=$2; shift 2 ;;
    -S | --sshlogin) logins+=${logins:+,}$2; shift 2 ;;
    --copy) copy=1; shift ;;
    -r | --report) report=$2; shift 2 ;;
    -m | --missing) missing=$2; shift 2 ;;
    -h | --help) usage; exit $k_converted ;;
    --) shift; break ;;
  esac
done
[ $# -ge 4 ] || { usage >&2; exit $k_failed; }
width=$1 height=$2 quality=$3 profile=$4
shift 4
folders=("$@")
[ ${#folders[@]} -gt 0 ] || [ ${#lists[@]} -gt 0 ] || fatal "no FOLDER and no --list: nothing names the inputs"
for number in "$jobs" "$batch"; do
  [[ -z $number || $number =~ ^[1-9][0-9]{0,5}$ ]] || fatal "--jobs and --batch take a whole number from 1: $number"
done
[ $copy = 0 ] || [ -n "$logins" ] || fatal "--copy needs the machines (-S)"
[ -r "$profile" ] || fatal "$profile: cannot read the profile"
[ -z "$output_dir" ] || mkdir -p -- "$output_dir" || fatal "$output_dir: cannot create the output folder"
if [ -n "$logins" ]; then
  command -v parallel >/dev/null || fatal "no GNU parallel (Debian's parallel) on PATH: -S needs it"
else
  command -v rgba_to_webp >/dev/null || fatal "no rgba_to_webp on PATH"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/rgba_to_webp_batch.XXXXXXXX") || fatal "cannot make a work folder"
sockets=""
trap 'rm -rf -- "$work" ${sockets:+"$sockets"}' EXIT
# The temporary name of each output ends with this, unique to the run.
suffix=.rgba_to_webp_batch-${work##*.}
mkdir "$work/results" "$work/jobs" || fatal "$work: cannot write the work folder"

# The inputs, NUL-separated, into $work/found: each list as it is (the last
# name ended even without its NUL), then what each folder holds. find
# follows symbolic links, as the tool does; a dangling one is found and
# fails. What find could not search goes to $work/unsearched.
: >"$work/found" || fatal "$work: cannot write the work folder"
for list in "${lists[@]}"; do
  if [ "$list" = - ]; then
    cat >>"$work/found" || fatal "cannot read the list on standard input"
  else
    cat -- "$list" >>"$work/found" || fatal "$list: cannot read the list"
  fi
  [ ! -s "$work/found" ] || [ -z "$(tail -c 1 "$work/found" | tr -d '\0')" ] || printf '\0' >>"$work/found"
done
for folder in "${folders[@]}"; do
  [[ $folder != -* ]] || folder=./$folder
  [ -e "$folder" ] || fatal "$folder: no such folder"
  find -L "$folder" ! -type d -name '*.rgba' -print0 >>"$work/found" 2>>"$work/unsearched" ||
    echo "find ended with status $? in $folder" >>"$work/unsearched"
done

# Records, one a line, the fields separated by NULs: "ok INDEX", "status
# INDEX N WHY", "signal INDEX N", "error INDEX WHY", and "machine NAME",
# which names the machine of the records after it in the same file. Each is
# written whole in one write; a line cut short by a full disk, or run into
# the next, is not read as a record.
read -r -d '' records <<'PERL'
use strict; use warnings;
sub record_line { return join("\0", map { (my $x = $_) =~ s/[\0\n]/ /g; $x } @_) . "\n" }
# read_records FILE: its records, each [MACHINE, KIND, INDEX, ...].
sub read_records {
  my ($file) = @_;
  my ($machine, @out) = ('this machine');
  open my $f, '<', $file or return ();
  local $/ = "\n";
  while (my $line = <$f>) {
    next unless chomp $line;
    my @f = split /\0/, $line, -1;
    my $want = { ok => 2, status => 4, signal => 3, error => 3, machine => 2 }->{$f[0]};
    next unless defined $want && @f == $want;
    if ($f[0] eq 'machine') { $machine = $f[1]; next }
    next unless $f[1] =~ /\A[1-9][0-9]*\z/ && ($f[0] ne 'status' || $f[2] =~ /\A[0-9]+\z/);
    push @out, [$machine, @f];
  }
  return @out;
}
# full DIR: "The file system of DIR is full: N bytes free" when it has too
# little room for a file, or ''.
sub full {
  my ($dir) = @_;
  open my $df, '-|', 'stat', '-f', '-c', '%a %S', '--', $dir or return '';
  my ($free, $block) = split ' ', (<$df> // '0 0');
  my $bytes = $free * $block;
  return $bytes < @RGBA_TO_WEBP_BATCH_FULL_BELOW@ ? "The file system of $dir is full: $bytes bytes free" : '';
}
PERL

# The plan: each input once, in order, numbered from 1, as the NUL-separated
# triples INDEX INPUT OUTPUT in $work/work, the paths made absolute when
# other machines read them at the same paths; and an "error" record in
# $work/results/plan for each that cannot have an output.
#   perl -e PLAN FOUND OUTPUT_DIR ABSOLUTE WORK INPUTS RESULTS
read -r -d '' plan <<'PERL'
use strict; use warnings; use Cwd qw(getcwd);
my ($found, $outdir, $absolute, $work, $inputs, $results) = @ARGV;
local $/ = "\0";
open my $in, '<', $found or exit 2;
open my $w, '>', $work or exit 2;
open my $i, '>', $inputs or exit 2;
open my $r, '>', "$results/plan" or exit 2;
my $cwd = getcwd();
sub absolute { $_[0] =~ m{\A/} ? $_[0] : "$cwd/$_[0]" }
my ($n, %seen) = (0);
while (my $raw = <$in>) {
  chomp $raw;
  next if $raw eq '' || $seen{$raw}++;
  print $i "$raw\0";
  $n++;
  (my $out = $raw) =~ s/\.rgba\z//;
  $out .= '.webp';
  if ($outdir ne '') {
    if (grep { $_ eq '..' } split m{/}, $out) {
      print $r "error\0$n\0a path with .. cannot go under the output folder\n";
      next;
    }
    $out =~ s{^/+}{};
    $out = "$outdir/$out";
  }
  ($raw, $out) = (absolute($raw), absolute($out)) if $absolute;
  print $w "$n\0$raw\0$out\0";
}
close $w or exit 2; close $i or exit 2; close $r or exit 2;
print "$n\n";
PERL

# The worker, which xargs runs with a batch of triples:
#   sh -c WORKER sh TOOL WIDTH HEIGHT QUALITY PROFILE SUFFIX MAKE_DIRS RESULTS FINISH INDEX INPUT OUTPUT...
# converts each input to a temporary name beside its output (a dot, the
# output's name, SUFFIX), making the output's folder first with MAKE_DIRS 1,
# and keeps each "INDEX:STATUS" (in memory: a disk that fills loses none);
# then it becomes FINISH, which renames into place each output whose
# conversion exited with 0 and whose file is whole, removes the others, and
# appends one record an input to RESULTS/PID, or with RESULTS - writes them
# to the standard output, at the end, in writes of whole records of up to
# PIPE_BUF bytes (whole, whoever else writes; one write, not one a record,
# to cross ssh).
# A shell starts each conversion, as cheaply as the README's xargs line
# did. It exits 1 when any input failed, never 255 (which would stop xargs).
read -r -d '' worker <<'SH'
tool=$1 width=$2 height=$3 quality=$4 profile=$5 suffix=$6 make_dirs=$7 results=$8 finish=$9
shift 9
statuses=""
i=0
for a; do
  case $i in
    0) n=$a ;;
    1) raw=$a ;;
    *)
      case $a in */*) dir=${a%/*} tmp=${a%/*}/.${a##*/}$suffix ;; *) dir=. tmp=.$a$suffix ;; esac
      [ "$make_dirs" = 0 ] || [ -d "$dir" ] || mkdir -p -- "$dir" 2>/dev/null
      "$tool" "$width" "$height" "$quality" "$raw" "$profile" "$tmp"
      statuses="$statuses $n:$?"
      ;;
  esac
  i=$(((i + 1) % 3))
done
exec perl -e "$finish" -- "$suffix" "$results" "$statuses" "$@"
SH

read -r -d '' finish <<'PERL'
my ($suffix, $results, $statuses) = splice @ARGV, 0, 3;
my %status;
$status{$1} = $2 while $statuses =~ /([0-9]+):([0-9]+)/g;
my $log = \*STDOUT;
$results eq '-' or open $log, '>>', "$results/$$" or exit 1;
my ($failed, @records) = (0);
sub record { push @records, record_line(@_); $failed = 1 if $_[0] ne 'ok' }
# whole FILE: the RIFF header's size is the file's.
sub whole {
  open my $f, '<:raw', $_[0] or return 0;
  my $n = read $f, my $head, 12;
  return $n == 12 && substr($head, 0, 4) eq 'RIFF' && substr($head, 8, 4) eq 'WEBP'
    && unpack('V', substr($head, 4, 4)) + 8 == -s $f;
}
# why_not_written DIR: what a failed write may be owed to there.
sub why_not_written {
  my ($dir) = @_;
  return "$dir is not a folder that can be made." unless -d $dir;
  return "$dir is not writable." unless -w $dir;
  if ($dir !~ m{\A/}) { require Cwd; $dir = Cwd::abs_path($dir) // $dir }
  my $full = full($dir);
  return $full eq '' ? '' : "$full.";
}
# The copies sent from another machine go once converted, so that a disk
# that filled there still has room for the records.
if ($ENV{RGBA_TO_WEBP_BATCH_COPIES}) { for (my $i = 0; $i + 2 < @ARGV; $i += 3) { unlink $ARGV[$i + 1] if defined $status{$ARGV[$i]} } }
while (my ($n, $raw, $out) = splice @ARGV, 0, 3) {
  # No status: the conversion did not end, or its status was not written;
  # the run removes its temporary file.
  next unless defined $status{$n};
  my $status = $status{$n};
  my $dir = $out =~ m{\A(.*)/[^/]*\z}s ? ($1 eq '' ? '/' : $1) : '.';
  (my $tmp = "$out$suffix") =~ s{([^/]*)\z}{.$1};
  if ($status != 0) {
    unlink $tmp;
    if ($status == 127 || $status == 126) { record 'error', $n, "cannot start rgba_to_webp (status $status)" }
    elsif ($status > 128) { record 'signal', $n, $status - 128 }
    else { record 'status', $n, $status, ($status == 6 ? why_not_written($dir) : '') }
    next;
  }
  if (!whole($tmp)) { unlink $tmp; record 'error', $n, "written with status 0, but not a whole WebP file"; next }
  if (!rename $tmp, $out) { my $e = "$!"; unlink $tmp; record 'error', $n, "cannot rename it into place: $e"; next }
  record 'ok', $n;
}
my $chunk = '';
for my $line (@records) {
  if ($chunk ne '' && length($chunk) + length($line) > 4096) { syswrite $log, $chunk; $chunk = '' }
  $chunk .= $line;
}
syswrite $log, $chunk if $chunk ne '';
close $log or exit 1;
exit $failed;
PERL

# What a machine runs for each batch, the batch on its standard input, the
# records (shared files) or an archive of the records, the outputs and
# their SHA-256 sums (copies) on its standard output:
#   bash -c REMOTE bash MODE WORKER WIDTH HEIGHT QUALITY PROFILE SUFFIX FINISH JOBS MAKE_DIRS MACHINE LIST
# MODE shared: the batch is triples, the files at the same paths there.
# MODE copy: the batch is a tar archive of a list of triples, the inputs
# (in/) and the profile, received whole before it is unpacked; the outputs
# go to out/ there, each input removed once converted.
# MODE here: this machine, the triples in the file LIST, converted in place.
# 127 when the machine has no rgba_to_webp.
read -r -d '' remote <<'BASH'
mode=$1 worker=$2 width=$3 height=$4 quality=$5 profile=$6 suffix=$7 finish=$8 jobs=$9
shift 9
make_dirs=$1 machine=$2 list=${3:-}
[ "$mode" != copy ] || make_dirs=0
tool=$(command -v rgba_to_webp) || { echo "no rgba_to_webp on the PATH there" >&2; exit 127; }
d=$(mktemp -d) || exit 70
trap 'rm -rf -- "$d"' EXIT
# full: says the file system of $d is full, if it has too little room for a file.
full() {
  local free=$(($(stat -f -c '%a * %S' "$d")))
  [ "$free" -ge @RGBA_TO_WEBP_BATCH_FULL_BELOW@ ] || echo "the file system of $d there is full: $free bytes free"
}
[ "$jobs" != 0 ] || jobs=$(nproc)
[ "$mode" = here ] || list=$d/list
case $mode in
  shared) cat >"$list" || exit 70 ;;
  here) ;;
  *)
    # The whole batch first, as fast as it comes, then unpacked: a reader
    # that keeps up with the session halves what the ssh connections cost.
    cd "$d" && cat >batch.tar && tar -x -f batch.tar && rm batch.tar || {
      why=$(full)
      echo "the batch did not arrive whole${why:+: $why}" >&2
      exit 70
    }
    profile=profile
    export RGBA_TO_WEBP_BATCH_COPIES=1
    ;;
esac
# The batch shared out over the jobs, up to 32 inputs a worker.
count=$(($(tr -cd '\0' <"$list" | wc -c) / 3))
each=$(((count + jobs - 1) / jobs))
[ "$each" -le 32 ] || each=32
[ "$each" -ge 1 ] || each=1
# The records, as they are written; for copies, with the outputs' sums, in
# memory until the end, then their length in bytes on a line, them, and an
# archive of out/.
{
  printf 'machine\0%s\n' "$machine"
  xargs -0 -r -P "$jobs" -n $((3 * each)) -a "$list" sh -c "$worker" sh \
    "$tool" "$width" "$height" "$quality" "$profile" "$suffix" "$make_dirs" - "$finish"
  [ "$mode" != copy ] || find out -type f -print0 | xargs -0 -r sha256sum --
} | if [ "$mode" != copy ]; then cat; else perl -0777 -e '$_ = <STDIN>; print length, "\n", $_' || exit 70; fi
[ "$mode" != copy ] || tar -c out || exit 70
# A disk too full to hold all the results says so, last.
full >&2
BASH

# The batches, from the COUNT triples on the standard input: K from 1;
# each as BATCHES/K.triples (the triples as they are), and "N K" lines,
# each input's batch, in BATCHES/of. Prints each batch's number once it is
# made. With SLOTS 0, each batch is BATCH inputs; otherwise
# BATCH is the largest: the first batch of each of the MACHINES is half
# of it, so that a machine's two slots convert out of step, one while the
# other's batch travels, and once fewer than SLOTS batches of BATCH are
# left, each is what is left over SLOTS (down to a quarter of BATCH), so
# that the machines end together.
#   perl -e BATCHES BATCHES BATCH COUNT MACHINES SLOTS
read -r -d '' batches <<'PERL'
use strict; use warnings;
my ($dir, $batch, $count, $machines, $slots) = @ARGV;
sub size {
  my ($k, $left) = @_;
  return $batch unless $slots;
  return int(($batch + 1) / 2) if $k <= $machines;
  my ($share, $least) = (int(($left + $slots - 1) / $slots), int(($batch + 3) / 4));
  return $share > $batch ? $batch : $share < $least ? $least : $share;
}
local ($/, $|) = ("\0", 1);
mkdir $dir or exit 2;
open my $of, '>', "$dir/of" or exit 2;
my ($k, $in_batch, $size, $done, $t) = (0, 0, 0, 0);
while (my $n = <STDIN>) {
  my $raw = <STDIN>; my $out = <STDIN>;
  if ($in_batch == $size) {
    close $t or exit 2 if $t;
    print "$k\n" if $k;
    $k++; $in_batch = 0;
    $size = size($k, $count - $done);
    open $t, '>', "$dir/$k.triples" or exit 2;
  }
  $in_batch++; $done++;
  print $t $n, $raw, $out or exit 2;
  chomp $n;
  print $of "$n $k\n" or exit 2;
}
close $t or exit 2 if $t;
close $of or exit 2;
print "$k\n" if $k;
PERL

# What goes to a machine for a batch of copies, on the standard output: a
# tar archive of an empty out/, in/N.rgba for each input N of TRIPLES that
# can be read here, the profile, and last the list of triples naming
# in/N.rgba and out/N.webp of those. Each input is read whole before it is
# sent, so that what is sent is what was read; one that cannot be read, or
# is not a file, gets an "error" record in RESULTS_FILE and is not sent.
#   perl -e SEND TRIPLES PROFILE RESULTS_FILE
read -r -d '' send <<'PERL'
use Fcntl qw(O_RDONLY O_NONBLOCK);
my ($triples, $profile, $results) = @ARGV;
my $log;
# slurp PATH: its bytes, or undef with $! set. (A FIFO is not waited on.)
sub slurp {
  sysopen my $f, $_[0], O_RDONLY | O_NONBLOCK or return undef;
  unless (-f $f) { $! = 0; return undef }
  my $data = '';
  while (1) { my $n = sysread $f, $data, 1 << 20, length $data; return undef unless defined $n; last unless $n }
  return $data;
}
# put BYTES: writes them all to the standard output, or exits 1.
sub put {
  for (my $at = 0; $at < length $_[0];) { my $n = syswrite STDOUT, $_[0], length($_[0]) - $at, $at; exit 1 unless $n; $at += $n }
}
# member NAME TYPE DATA: a ustar header for NAME (a file, or with TYPE 5 a
# folder) and DATA, padded to 512 bytes, put out at once.
sub member {
  my ($name, $type, $data) = @_;
  my $h = pack('a100 a8 a8 a8 a12 a12 a8 a1 a100 a6 a2', $name, $type eq '5' ? '0000755' : '0000644',
    '0000000', '0000000', sprintf('%011o', length $data), sprintf('%011o', time), ' ' x 8, $type, '', "ustar\0", '00');
  $h .= "\0" x (512 - length $h);
  substr($h, 148, 8) = sprintf("%06o\0 ", unpack('%32C*', $h));
  put($h . $data . "\0" x ((512 - length($data) % 512) % 512));
}
member('out/', '5', '');
my $list = '';
{
  local $/ = "\0";
  open my $w, '<', $triples or exit 2;
  while (my $n = <$w>) {
    my $raw = <$w>; my $out = <$w>; chomp($n, $raw);
    my $data = slurp($raw);
    if (!defined $data) {
      my $why = $! ? "cannot read it to send it: $!" : 'cannot send it: not a file';
      $log or open $log, '>>', $results or exit 2;
      syswrite $log, record_line('error', $n, $why);
      next;
    }
    member("in/$n.rgba", '0', $data);
    $list .= "$n\0in/$n.rgba\0out/$n.webp\0";
  }
}
member('profile', '0', slurp($profile) // exit 2);
member('list', '0', $list);
put("\0" x 1024);
PERL

# Each batch's job, run by parallel in two ways: as the job's command on
# this machine (:), JOB --here K, which converts batch K in place; and as
# its ssh (PARALLEL_SSH) for another machine, JOB SSH-ARGUMENTS... --
# PARALLEL'S-COMMAND, with PARALLEL_SEQ the batch, which runs REMOTE there
# itself instead of parallel's command: for shared files, the batch's
# triples on ssh's standard input and the records out on its standard
# output, to parallel; for copies, the batch's archive straight from SEND
# into ssh (its records in RESULTS/sent.K.PID), and what comes back read by
# BRING, which puts each output in place, its records in
# RESULTS/brought.K.PID. So parallel's own process carries only the
# batches' numbers and records, and each batch's bytes and scripts travel
# in its own ssh session, over its machine's one connection. The job's
# status is the command's there (or ssh's), so that parallel sends a batch
# whose job failed to another machine. Without PARALLEL_SEQ (not a batch),
# it is ssh.
#   RGBA_TO_WEBP_BATCH_* in the environment: SSH, WORK, MODE, SUFFIX,
#   MAKE_DIRS, PROFILE; WORK holds the scripts REMOTE, WORKER, FINISH,
#   SEND, BRING, the arguments of REMOTE from WIDTH to MAKE_DIRS (ARGS,
#   NUL-separated) and COMMAND, what runs REMOTE there but for the
#   machine's name.
read -r -d '' job <<'BASH'
#!/bin/bash
set -u
# shellcheck disable=SC2086 # the ssh command is a command line, as parallel takes it
[ -n "${PARALLEL_SEQ:-}" ] || [ "${1:-}" = --here ] || exec $RGBA_TO_WEBP_BATCH_SSH "$@"
work=$RGBA_TO_WEBP_BATCH_WORK mode=$RGBA_TO_WEBP_BATCH_MODE
b=$work/batches
# (Files read with read, not $(cat), as a job starts several a second.)
if [ "$1" = --here ]; then
  k=$2
  mapfile -d '' args <"$work/args"
  IFS= read -r -d '' remote <"$work/remote"
  IFS= read -r -d '' worker <"$work/worker"
  IFS= read -r -d '' finish <"$work/finish"
  exec bash -c "$remote" bash here "$worker" "${args[@]:0:5}" "$finish" "${args[@]:5}" "this machine" "$b/$k.triples"
fi
k=$PARALLEL_SEQ
ssh_args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do ssh_args+=("$1"); shift; done
# The command there, all but the machine's name, made once a run.
IFS= read -r -d '' command <"$work/command"
login=${PARALLEL_SSHLOGIN:-}
command+=" '${login//\'/\'\\\'\'}'"
if [ "$mode" = shared ]; then
  # shellcheck disable=SC2086
  exec $RGBA_TO_WEBP_BATCH_SSH "${ssh_args[@]}" -- "$command" <"$b/$k.triples"
fi
# shellcheck disable=SC2086
perl -- "$work/send" "$b/$k.triples" "$RGBA_TO_WEBP_BATCH_PROFILE" "$work/results/sent.$k.$$" |
  $RGBA_TO_WEBP_BATCH_SSH "${ssh_args[@]}" -- "$command" |
  perl -- "$work/bring" "$b/$k.triples" "$RGBA_TO_WEBP_BATCH_SUFFIX" "$RGBA_TO_WEBP_BATCH_MAKE_DIRS" \
    "$work/results/brought.$k.$$"
statuses=("${PIPESTATUS[@]}")
[ "${statuses[2]}" = 0 ] || exit 70
exit "${statuses[1]}"
BASH

# What comes back of a batch's copies, on the standard input: the length
# of the records and sums, them, and an archive of out/, read whole, then
# taken apart (as much as came, when the session was cut short); each
# output the records say was converted is checked against the SHA-256 sum
# its machine gave, written beside where it goes under a temporary name
# and renamed into place; records in RESULTS_FILE.
#   perl -e BRING TRIPLES SUFFIX MAKE_DIRS RESULTS_FILE
read -r -d '' bring <<'PERL'
use Digest::SHA qw(sha256_hex);
my ($triples, $suffix, $make_dirs, $results) = @ARGV;
my %out;
{
  local $/ = "\0";
  open my $w, '<', $triples or exit 2;
  while (my $n = <$w>) { my $raw = <$w>; my $o = <$w>; chomp($n, $o); $out{$n} = $o }
}
# All of it first, read as fast as it comes, which keeps what the ssh
# connection holds small; then taken apart.
my $all = '';
while (1) { my $n = sysread STDIN, $all, 1 << 20, length $all; last unless $n }
open my $in, '<:raw', \$all or exit 2;
my $head = <$in>;
exit 0 unless defined $head && $head =~ /\A([0-9]+)\n\z/;
my $blob = '';
read $in, $blob, $1;
open my $log, '>', $results or exit 2;
sub record { print $log record_line(@_) }
# The sums the machine gave, and the outputs it says it converted.
my (%theirs, %converted);
$theirs{$2} = $1 while $blob =~ /^([0-9a-f]{64})  (out\/[0-9]+\.webp)$/mg;
for my $rec (read_records(\$blob)) {
  my ($machine, @r) = @$rec;
  if ($r[0] ne 'ok') { record 'machine', $machine; record @r; next }
  $converted{$r[1]} = $machine;
}
# here INDEX WHY: what failed on this machine.
sub here { record 'machine', 'this machine'; record 'error', @_ }
sub bring_one {
  my ($n, $machine, $bytes) = @_;
  record 'machine', $machine;
  my $name = "out/$n.webp";
  return record 'error', $n, "converted, but its sum did not come back" unless defined $theirs{$name};
  return record 'error', $n, "converted, but it did not come back as written there"
    unless defined $bytes && sha256_hex($bytes) eq $theirs{$name};
  my $dest = $out{$n};
  return unless defined $dest;
  my $dir = $dest =~ m{\A(.*)/[^/]*\z}s ? ($1 eq '' ? '/' : $1) : '.';
  if ($make_dirs && !-d $dir) {
    # (File::Path only when needed: loading it costs 10 ms of CPU a batch.)
    require File::Path;
    File::Path::make_path($dir, { error => \my $errors });
    if (@$errors) { my ($e) = values %{$errors->[0]}; return here $n, "brought back, but cannot create $dir: $e" }
  }
  (my $tmp = "$dest$suffix") =~ s{([^/]*)\z}{.$1};
  my $o;
  my $ok = open($o, '>:raw', $tmp) && (print $o $bytes) && close($o);
  my $e = "$!";
  if (!$ok || !rename($tmp, $dest)) {
    $e = "$!" if $ok;
    unlink $tmp;
    my ($why, $full) = ("brought back, but not written here: $e", full($dir));
    $why .= ". $full" if $full ne '';
    return here $n, $why;
  }
  record 'ok', $n;
}
# The archive, a member at a time: 512-byte headers (the name at 0, the
# size in octal at 124, the type at 156), the data padded to 512 bytes.
my $long;
while ((read($in, my $h, 512) // 0) == 512) {
  last if $h =~ /\A\0+\z/;
  my ($name, $size, $type) = (unpack('Z100', $h), substr($h, 124, 12), substr($h, 156, 1));
  last unless $size =~ /\A\s*([0-7]+)[\s\0]*\z/;
  $size = oct $1;
  my $data = '';
  last unless (read($in, $data, $size) // 0) == $size;
  read $in, my $pad, (512 - $size % 512) % 512;
  if ($type eq 'L') { ($long = $data) =~ s/\0.*//s; next }
  ($name, $long) = ($long, undef) if defined $long;
  next unless ($type eq '0' || $type eq "\0") && $name =~ m{\Aout/([0-9]+)\.webp\z} && defined $converted{$1};
  bring_one($1, delete $converted{$1}, $data);
}
bring_one($_, $converted{$_}, undef) for sort { $a <=> $b } keys %converted;
close $log or exit 2;
PERL

# The accounting, after the conversions:
#   perl -e ACCOUNT INPUTS RESULTS JOBS RECORDS_IN_JOBS JOBLOG BATCHES MISSING REPORT UNSEARCHED WORK SUFFIX
# Each input of INPUTS without an "ok" record goes to MISSING, NUL-separated,
# and to REPORT with why: its record, or, for a batch sent to another
# machine with no record back, what the job log says of its job. The report
# ends with the counts. Exits 0 when all converted, 1 when some are missing,
# 2 when a write of its own failed or a folder could not be searched.
# First it removes the temporary file of each input not converted, which a
# worker that ended early leaves (WORK's triples give the outputs).
read -r -d '' account <<'PERL'
my ($inputs, $results, $jobs, $records_in_jobs, $joblog, $batch, $missing, $report, $unsearched, $work, $suffix) = @ARGV;
my %meaning = map { split /\t/, $_, 2 } split /\n/, $ENV{STATUSES};
my (%last, %job);
my %seq_of;
if ($batch ne '' && open my $b, '<', "$batch/of") { while (<$b>) { $seq_of{$1} = $2 if /\A([0-9]+) ([0-9]+)\n\z/ } }
if (open my $j, '<', $joblog) {
  <$j>;
  while (<$j>) { chomp; my @f = split /\t/; $job{$f[0]} = \@f }
}
for my $file (glob("$results/*"), $records_in_jobs ? grep { m{/\d+\z} } glob("$jobs/*") : ()) {
  for my $r (read_records($file)) {
    # A conversion that succeeded stays so whatever a later attempt did.
    $last{$r->[2]} = $r unless $last{$r->[2]} && $last{$r->[2]}[1] eq 'ok';
  }
}
sub quoted {
  my ($s) = @_;
  return $s if $s =~ m{\A[A-Za-z0-9_./+,:=@%-]+\z};
  my $utf8 = $s; my $valid = utf8::decode($utf8);
  $s =~ s{([\\'])}{\\$1}g;
  $s =~ s{([\x00-\x1f\x7f])}{sprintf('\\x%02x', ord $1)}ge;
  $s =~ s{([\x80-\xff])}{sprintf('\\x%02x', ord $1)}ge unless $valid;
  $s =~ s{\\x0a}{\\n}g; $s =~ s{\\x09}{\\t}g;
  return "\$'$s'";
}
sub last_line { local $/ = "\n"; open my $f, '<', $_[0] or return ''; my $l = ''; while (<$f>) { chomp; $l = $_ if /\S/ } return $l }
# why INDEX: the machine, what failed and why.
sub why {
  my ($n) = @_;
  my $r = $last{$n};
  if (!$r) {
    return ('this machine', 'not converted', 'no result recorded: its worker ended early, or could not write the work folder')
      if $batch eq '';
    my $seq = $seq_of{$n} // 0;
    my $j = $job{$seq};
    return ('this machine', 'not converted', 'its batch was not run') unless $j;
    my ($host, $status, $signal) = @$j[1, 6, 7];
    $host = 'this machine' if $host eq ':';
    my $said = last_line("$jobs/$seq.err");
    $said = $said eq '' ? '' : ": $said";
    return ($host, "signal $signal", "its batch was killed$said") if $signal;
    return ($host, 'not converted', "ssh to $host failed (status 255)$said") if $status == 255;
    return ($host, 'not converted', "no rgba_to_webp there (status 127)$said") if $status == 127;
    return ($host, 'not converted', "no result came back whole from its batch (status $status)$said");
  }
  my ($machine, $kind, undef, $what, $extra) = @$r;
  if ($kind eq 'status') {
    my $why = $meaning{$what} // 'not a status rgba_to_webp(1) lists';
    $why .= " $extra" if $extra ne '';
    return ($machine, "status $what", $why);
  }
  return ($machine, "signal $what", 'rgba_to_webp was killed') if $kind eq 'signal';
  return ($machine, 'not converted', $what);
}
{
  local $/ = "\0";
  open my $w, '<', $work or exit 2;
  while (my $n = <$w>) {
    my $raw = <$w>; my $out = <$w>; chomp($n, $out);
    next if $last{$n} && $last{$n}[1] eq 'ok';
    (my $tmp = "$out$suffix") =~ s{([^/]*)\z}{.$1};
    unlink $tmp if -e $tmp;
  }
}
# What cannot go to its file goes on: the report to the standard error, the
# missing list nowhere but the report.
my $ok = 1;
my ($list, $out);
open $list, '>', $missing or ($ok, $list) = (0, undef);
if ($report ne '' && !open $out, '>', $report) { print STDERR "$report: $!\n"; $ok = 0; $report = '' }
$out = \*STDERR if $report eq '';
open my $in, '<', $inputs or exit 2;
my ($n, $converted) = (0, 0);
{
  local $/ = "\0";
  while (my $raw = <$in>) {
    chomp $raw;
    $n++;
    if ($last{$n} && $last{$n}[1] eq 'ok') { $converted++; next }
    !$list or print $list "$raw\0" or $ok = 0;
    print $out join("\t", quoted($raw), why($n)), "\n" or $ok = 0;
  }
}
if (open my $u, '<', "$unsearched.hosts") { while (<$u>) { print $out "# $_" or $ok = 0 } }
print $out "# $_\n" or $ok = 0 for split /\n/, $ENV{UNRUN};
my $searched = 1;
if (-s $unsearched) {
  open my $u, '<', $unsearched;
  while (<$u>) { print $out "# not searched: $_" or $ok = 0 }
  $searched = 0;
}
my $left = $n - $converted;
print $out "# $n inputs, $converted converted, $left missing", ($left ? " (listed in " . quoted($missing) . ")" : ''), "\n" or $ok = 0;
!$list or close $list or $ok = 0;
close $out or $ok = 0 if $report ne '';
exit 2 unless $ok && $searched;
exit($left ? 1 : 0);
PERL

# quoted WORD...: each word quoted for the shell on another machine.
quoted() { local w; for w; do printf "'%s' " "${w//\'/\'\\\'\'}"; done; }
shared=0
[ -z "$logins" ] || [ $copy = 1 ] || shared=1
make_dirs=0
[ -z "$output_dir" ] || make_dirs=1
# What kept batches from being made or run: lines for the report.
unrun=""
if [ -n "$logins" ]; then
  # The connections' sockets, in the work folder unless its path is one a
  # command line split at spaces or ssh's %-tokens would change, or a
  # socket's path there (a 40-character %C, then ssh's 17 characters of
  # its temporary name) would pass the 107 bytes a socket's path can have:
  # then in a folder of their own in /tmp.
  sockets=$work
  if [[ ! $work =~ ^[A-Za-z0-9_./-]+$ ]] || [ $((${#work} + 1 + 40 + 17)) -gt 107 ]; then
    sockets=$(mktemp -d /tmp/rgba_to_webp_batch.XXXXXXXX) || fatal "cannot make a folder in /tmp for the ssh connections"
  fi
  export PARALLEL_SSH="${PARALLEL_SSH:-ssh} -o ControlMaster=auto -o ControlPath=$sockets/%C -o ControlPersist=60"
  # Each machine's connection, all made at once while the plan and the
  # batches are made, and before any job: one ssh login each for the whole
  # run, a machine named twice included (a second master on the same
  # socket would be a second login, left running). The machines it cannot
  # log in to are left out, and the report says so.
  IFS=, read -r -a entries <<<"$logins"
  declare -A login_pid=() login_err=() login_status=()
  for entry in "${entries[@]}"; do
    host=${entry#*/}
    [ -n "$host" ] && [ "$host" != : ] && [ -z "${login_pid[$host]:-}" ] || continue
    login_err[$host]=$work/ssh.${#login_pid[@]}.err
    # shellcheck disable=SC2086 # PARALLEL_SSH is a command line, as parallel takes it
    $PARALLEL_SSH -o ControlMaster=yes -f -N -- "$host" 2>"${login_err[$host]}" &
    login_pid[$host]=$!
  done
fi
count=$(perl -e "$plan" "$work/found" "$output_dir" "$([ -z "$logins" ] || echo 1)" "$work/work" "$work/inputs" "$work/results") ||
  fatal "$work: cannot write the work folder"
batches_dir=""
if [ -z "$logins" ]; then
  # Enough batches for every job, up to 32 inputs each, so that starting a
  # worker costs little next to its conversions.
  [ -n "$jobs" ] || jobs=$(nproc)
  [ -n "$batch" ] || batch=$(((count + jobs - 1) / jobs < 32 ? (count + jobs - 1) / jobs : 32))
  [ "$batch" -ge 1 ] || batch=1
  xargs -0 -r -P "$jobs" -n $((3 * batch)) -a "$work/work" sh -c "$worker" sh "$(command -v rgba_to_webp)" \
    "$width" "$height" "$quality" "$profile" "$suffix" "$make_dirs" "$work/results" "$records$finish"
else
  # Batches to other machines, two at a time on each (one converting while
  # the other travels), each converted there by xargs over all its cores
  # (or --jobs). A batch that failed goes again to another machine.
  # Batches of up to two for each of a machine's two slots, so that each
  # costs little next to its conversions, up to 512 inputs and 64 MiB of
  # pixels each (what a machine's temporary folder holds of each batch it
  # converts, with copies); smaller at the start and the end (see BATCHES).
  slots=0
  if [ -z "$batch" ]; then
    slots=$((2 * ${#entries[@]}))
    batch=$(((count + 2 * slots - 1) / (2 * slots)))
    [ "$batch" -le 512 ] || batch=512
    if [[ $width =~ ^[1-9][0-9]{0,5}$ && $height =~ ^[1-9][0-9]{0,5}$ ]]; then
      most=$((64 * 1024 * 1024 / (width * height * 4)))
      [ "$batch" -le "$most" ] || batch=$most
    fi
    [ "$batch" -ge 1 ] || batch=1
  fi
  profile_path=$(realpath -- "$profile")
  mode=copy
  [ $shared = 0 ] || mode=shared
  live="" hosts=()
  for entry in "${entries[@]}"; do
    host=${entry#*/}
    [ -n "$host" ] || continue
    if [ "$host" != : ]; then
      if [ -z "${login_status[$host]:-}" ]; then
        login_status[$host]=0
        wait "${login_pid[$host]}" || login_status[$host]=1
        if [ "${login_status[$host]}" = 0 ]; then
          hosts+=("$host")
        else
          echo "$host was left out: ssh could not log in: $(head -n 1 "${login_err[$host]}")" >>"$work/unsearched.hosts"
        fi
      fi
      [ "${login_status[$host]}" = 0 ] || continue
    fi
    live+=${live:+,}$entry
  done
  logins=$live
  batches_dir=$work/batches
  { printf '%s\n' "$job" >"$work/job" && chmod +x "$work/job" &&
    printf '%s\n' "$records$send" >"$work/send" && printf '%s\n' "$records$bring" >"$work/bring" && printf '%s\n' "$remote" >"$work/remote" &&
    printf '%s\n' "$worker" >"$work/worker" && printf '%s\n' "$records$finish" >"$work/finish" &&
    printf '%s\0' "$width" "$height" "$quality" "$profile_path" "$suffix" "${jobs:-0}" "$make_dirs" >"$work/args" &&
    printf 'bash -c %s bash %s' "$(quoted "$remote")" \
      "$(quoted "$mode" "$worker" "$width" "$height" "$quality" "$profile_path" "$suffix" "$records$finish" \
        "${jobs:-0}" "$make_dirs")" >"$work/command"; } ||
    fatal "$work: cannot write the work folder"
  # parallel hands out the batches' numbers, as BATCHES makes them, and
  # keeps the job log; each job's ssh is "$work/job", which moves the
  # batch's bytes itself. (A PARALLEL_SEQ of a parallel that runs this
  # command is not a batch's.)
  unset PARALLEL_SEQ
  export RGBA_TO_WEBP_BATCH_SSH=$PARALLEL_SSH RGBA_TO_WEBP_BATCH_WORK=$work RGBA_TO_WEBP_BATCH_MODE=$mode \
    RGBA_TO_WEBP_BATCH_SUFFIX=$suffix RGBA_TO_WEBP_BATCH_MAKE_DIRS=$make_dirs RGBA_TO_WEBP_BATCH_PROFILE=$profile_path
  perl -e "$batches" "$batches_dir" "$batch" "$count" "${#entries[@]}" "$slots" \
    <"$work/work" | PARALLEL_SSH=$work/job parallel -S "$logins" -j 2 --retries 3 --joblog "$work/joblog" \
    --results "$work/jobs/{#}" -q "$work/job" --here >/dev/null 2>"$work/parallel.err"
  [ "${PIPESTATUS[0]}" = 0 ] || unrun+="$work: cannot write the work folder: not every batch was made"$'\n'
  # Each batch made has a line in the job log, unless parallel itself
  # failed (its status cannot tell: it is also the number of jobs failed).
  made=$(find "$batches_dir" -name '*.triples' | wc -l)
  ran=$(tail -n +2 "$work/joblog" 2>/dev/null | cut -f 1 | sort -u | wc -l)
  if [ "$ran" -lt "$made" ]; then
    said=$(tail -n 1 "$work/parallel.err")
    unrun+="not every batch was run: ${said:-parallel said nothing}"$'\n'
  fi
  for host in "${hosts[@]}"; do
    # shellcheck disable=SC2086
    $PARALLEL_SSH -O exit -- "$host" >/dev/null 2>&1
  done
fi
# A run that could not make or run every batch names them in its report
# (said there from memory: the work folder may be full), and fails as one
# that could not run.
UNRUN=$unrun STATUSES=$statuses perl -e "$records$account" "$work/inputs" "$work/results" "$work/jobs" 1 "$work/joblog" "$batches_dir" \
  "$missing" "$report" "$work/unsearched" "$work/work" "$suffix"
status=$?
[ -z "$unrun" ] || status=2
case $status in
  0) exit $k_converted ;;
  1) exit $k_missing ;;
  *) echo "$program: could not write the report or the missing list, search every folder, or make and run every batch" >&2; exit $k_failed ;;
esac
