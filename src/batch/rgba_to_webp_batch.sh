#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# rgba_to_webp_batch: converts many raw RGBA files with rgba_to_webp, with
# xargs on this machine. docs/rgba_to_webp_batch.1.md is its manual; the
# build makes the installed command from this file, putting in the tool's
# exit statuses and their meanings from src/cli/exit_status.h.
set -uo pipefail
shopt -s nullglob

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
  -j, --jobs N         conversions at a time (default: the number of cores)
  -n, --batch N        inputs per worker process (default: up to 32)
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

options=$(getopt -n "$program" -o 0:o:j:n:r:m:h -l list:,output:,jobs:,batch:,report:,missing:,help -- "$@") ||
  { usage >&2; exit $k_failed; }
eval set -- "$options"
lists=() output_dir="" jobs="" batch="" report="" missing=missing.list
while true; do
  case $1 in
    -0 | --list) lists+=("$2"); shift 2 ;;
    -o | --output) output_dir=$2; shift 2 ;;
    -j | --jobs) jobs=$2; shift 2 ;;
    -n | --batch) batch=$2; shift 2 ;;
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
[ -n "$jobs" ] || jobs=$(nproc)
[ -r "$profile" ] || fatal "$profile: cannot read the profile"
[ -z "$output_dir" ] || mkdir -p -- "$output_dir" || fatal "$output_dir: cannot create the output folder"
command -v rgba_to_webp >/dev/null || fatal "no rgba_to_webp on PATH"

work=$(mktemp -d "${TMPDIR:-/tmp}/rgba_to_webp_batch.XXXXXXXX") || fatal "cannot make a work folder"
trap 'rm -rf -- "$work"' EXIT
# The temporary name of each output ends with this, unique to the run.
suffix=.rgba_to_webp_batch-${work##*.}
mkdir "$work/results" || fatal "$work: cannot write the work folder"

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

# The worker, run by xargs with a batch of inputs:
#   perl -e WORKER TOOL WIDTH HEIGHT QUALITY PROFILE OUTPUT_DIR SUFFIX RESULTS INPUT...
# converts each input to a temporary name beside its output and renames it
# into place once the tool exited with 0 and the file is whole, and appends
# to RESULTS/PID one record a input: "ok", or what failed and why, then the
# input, each field ended with a NUL. It exits 1 when any input failed, never
# 255 (which would stop xargs).
# The paths of an input's output and of its temporary file, for the worker
# and for the clean-up after it: output_of and temporary_of, given
# $outdir and $suffix.
read -r -d '' paths <<'PERL'
use strict; use warnings;
our ($outdir, $suffix);
# output_of INPUT: its output path, undef when it cannot go under $outdir.
sub output_of {
  (my $out = $_[0]) =~ s/\.rgba\z//;
  $out .= '.webp';
  return $out if $outdir eq '';
  return undef if grep { $_ eq '..' } split m{/}, $out;
  $out =~ s{^/+}{};
  return "$outdir/$out";
}
# temporary_of OUTPUT: a hidden name beside it, unique to the run.
sub temporary_of { (my $tmp = "$_[0]$suffix") =~ s{([^/]*)\z}{.$1}; return $tmp }
PERL

read -r -d '' worker <<'PERL'
use File::Path qw(make_path);
my ($tool, $w, $h, $q, $profile, $results);
($tool, $w, $h, $q, $profile, $outdir, $suffix, $results) = splice @ARGV, 0, 8;
open my $log, '>>', "$results/$$" or exit 1;
my $failed = 0;
sub record { print $log join("\0", @_), "\0"; $failed = 1 if $_[0] ne 'ok' }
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
  return "$dir is not writable." unless -w $dir;
  open my $df, '-|', 'stat', '-f', '-c', '%a %S', '--', $dir or return '';
  my ($free, $block) = split ' ', (<$df> // '0 0');
  my $bytes = $free * $block;
  return $bytes < 65536 ? "The file system of $dir is full: $bytes bytes free." : '';
}
for my $raw (@ARGV) {
  my $out = output_of($raw);
  if (!defined $out) { record 'error', "a path with .. cannot go under the output folder", $raw; next }
  my $dir = $out =~ m{\A(.*)/[^/]*\z}s ? ($1 eq '' ? '/' : $1) : '.';
  if ($outdir ne '' && !-d $dir) {
    make_path($dir, { error => \my $errors });
    if (@$errors) { my ($e) = values %{$errors->[0]}; record 'error', "cannot create $dir: $e", $raw; next }
  }
  my $tmp = temporary_of($out);
  system { $tool } 'rgba_to_webp', $w, $h, $q, $raw, $profile, $tmp;
  my $status = $?;
  if ($status == -1) { record 'error', "cannot start rgba_to_webp: $!", $raw; next }
  if ($status & 127) { unlink $tmp; record 'signal', $status & 127, $raw; next }
  $status >>= 8;
  if ($status != 0) {
    unlink $tmp;
    record 'status', $status, ($status == 6 ? why_not_written($dir) : ''), $raw;
    next;
  }
  if (!whole($tmp)) { unlink $tmp; record 'error', "written with status 0, but not a whole WebP file", $raw; next }
  if (!rename $tmp, $out) { my $e = "$!"; unlink $tmp; record 'error', "cannot rename it into place: $e", $raw; next }
  record 'ok', $raw;
}
close $log or exit 1;
exit $failed;
PERL

# The accounting, after the workers:
#   perl -e ACCOUNT FOUND RESULTS MISSING REPORT UNSEARCHED
# Each input of FOUND (once each, in order) without an "ok" record goes to
# MISSING, NUL-separated, and to REPORT with why; the report ends with the
# counts. Exits 0 when all converted, 1 when some are missing, 2 when a
# write of its own failed or a folder could not be searched.
read -r -d '' account <<'PERL'
use strict; use warnings;
my ($found, $results, $missing, $report, $unsearched) = @ARGV;
my %meaning = map { split /\t/, $_, 2 } split /\n/, $ENV{STATUSES};
local $/ = "\0";
my %last;
for my $file (glob "$results/*") {
  open my $r, '<', $file or die "$file: $!\n";
  my @f;
  while (my $field = <$r>) {
    chomp $field; push @f, $field;
    my $n = $f[0] eq 'ok' ? 2 : $f[0] eq 'status' ? 4 : 3;
    next if @f < $n;
    $last{$f[-1]} = [@f]; @f = ();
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
sub why {
  my ($r) = @_;
  return ('not converted', 'no result recorded: its worker ended early, or could not write the work folder') unless $r;
  my ($kind, $what, $extra) = @$r;
  if ($kind eq 'status') {
    my $why = $meaning{$what} // 'not a status rgba_to_webp(1) lists';
    $why .= " $extra" if $extra ne '';
    return ("status $what", $why);
  }
  return ("signal $what", 'rgba_to_webp was killed') if $kind eq 'signal';
  return ('not converted', $what);
}
open my $in, '<', $found or die "$found: $!\n";
# What cannot go to its file goes on: the report to the standard error, the
# missing list nowhere but the report.
my $ok = 1;
my ($list, $out);
open $list, '>', $missing or ($ok, $list) = (0, undef);
if ($report ne '' && !open $out, '>', $report) { print STDERR "$report: $!\n"; $ok = 0; $report = '' }
$out = \*STDERR if $report eq '';
my ($inputs, $converted, %seen) = (0, 0);
while (my $raw = <$in>) {
  chomp $raw;
  next if $raw eq '' || $seen{$raw}++;
  $inputs++;
  my $r = $last{$raw};
  if ($r && $r->[0] eq 'ok') { $converted++; next }
  !$list or print $list "$raw\0" or $ok = 0;
  print $out join("\t", quoted($raw), 'this machine', why($r)), "\n" or $ok = 0;
}
my $searched = 1;
if (-s $unsearched) {
  open my $u, '<', $unsearched; local $/ = "\n";
  while (<$u>) { print $out "# not searched: $_" or $ok = 0 }
  $searched = 0;
}
my $left = $inputs - $converted;
print $out "# $inputs inputs, $converted converted, $left missing", ($left ? " (listed in " . quoted($missing) . ")" : ''), "\n" or $ok = 0;
!$list or close $list or $ok = 0;
close $out or $ok = 0 if $report ne '';
exit 2 unless $ok && $searched;
exit($left ? 1 : 0);
PERL

# Each input once, in order: xargs then never runs two conversions to the
# same temporary name.
perl -0 -ne 'print unless $_ eq "\0" || $seen{$_}++' "$work/found" >"$work/inputs" ||
  fatal "$work: cannot write the work folder"
count=$(tr -cd '\0' <"$work/inputs" | wc -c)
# Enough batches for every job, up to 32 inputs each, so that starting a
# worker costs little next to its conversions.
[ -n "$batch" ] || batch=$(((count + jobs - 1) / jobs < 32 ? (count + jobs - 1) / jobs : 32))
[ "$batch" -ge 1 ] || batch=1
tool=$(command -v rgba_to_webp)
xargs -0 -r -P "$jobs" -n "$batch" -a "$work/inputs" perl -e "$paths$worker" -- \
  "$tool" "$width" "$height" "$quality" "$profile" "$output_dir" "$suffix" "$work/results"
# The temporary files of workers that ended early.
perl -0 -e "$paths"'
  ($outdir, $suffix) = (shift, shift);
  while (my $raw = <STDIN>) {
    chomp $raw;
    my $out = output_of($raw);
    unlink temporary_of($out) if defined $out && -e temporary_of($out);
  }' "$output_dir" "$suffix" <"$work/inputs"
STATUSES=$statuses perl -e "$account" "$work/inputs" "$work/results" "$missing" "$report" "$work/unsearched"
status=$?
case $status in
  0) exit $k_converted ;;
  1) exit $k_missing ;;
  *) echo "$program: could not write the report or the missing list, or search every folder" >&2; exit $k_failed ;;
esac
