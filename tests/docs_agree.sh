#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# docs_agree.sh SOURCE_DIR [MAN_PAGE]: fails unless the manual
# (docs/rgba_to_webp.1.md) and the README state the facts that have a home
# elsewhere as that home does:
#   - the version, CMakeLists.txt's project(): the changelog's latest entry
#     names it, the manual names none (the build writes it into the man
#     page's header), and the built MAN_PAGE, when given, carries it with the
#     date of the changelog's latest entry;
#   - the largest width and height, k_max_dimension in src/cli/arguments.h:
#     the largest number of the manual's width and of its height (the
#     smallest, arguments.cpp's lower bound), and every
#     largest image (N x N) in the documents and bench/largest_image.sh;
#   - the longest input, k_read_file_limit in src/cli/read_file.h: every
#     size the manual's profile states, and every size in GiB in the
#     documents;
#   - Linux's limit for one write call, INT_MAX rounded down to a 4 KiB
#     page (MAX_RW_COUNT): every statement of it, the manual's at least;
#   - the oldest libwebp, CMakeLists.txt's RGBA_TO_WEBP_MIN_WEBP: debian/control's
#     build dependency on libwebp-dev;
#   - debian/control, the home of the package lists: the packages the
#     allocator tests name;
#   - the allocator tests' environments() in tests/fault/allocators_test.cpp,
#     and the guards the configure reports: their tables in
#     docs/reliability.md;
#   - scripts/test's cross builds: the README's list of their architectures;
#   - the free space below which the batch converter reports a file system
#     full, RGBA_TO_WEBP_BATCH_FULL_BELOW in src/batch/CMakeLists.txt: its
#     manual's every "N KiB free";
#   - the documents' sections: every link between the README, docs/ and
#     tests/README.md names a file that is there and, after a #, one of its
#     headings, and so does every pointer of src/'s comments into docs/
#     (docs/PAGE.md, "Heading").
# The exit statuses are exit_statuses_listed.sh's.
set -euo pipefail
cd "$1"
man_page=${2:-}
manual=docs/rgba_to_webp.1.md
documents=(README.md docs/*.md tests/README.md)
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
# mentions PATTERN FILE...: each match of the extended regular expression in
# the files, one a line, with lines joined first (a sentence may break
# anywhere).
mentions() {
  local pattern=$1 file
  shift
  for file in "$@"; do
    tr '\n' ' ' <"$file" | grep -oE "$pattern" || true
  done
}
# entry TERM: the text of the manual's definition of TERM (a line "*TERM*"),
# up to the blank line after it.
entry() {
  sed -n "/^\*$1\*\$/,/^\$/p" "$manual"
}
# all_are WHAT WANT LIST: fails unless LIST is not empty and every line of it
# is WANT.
all_are() {
  if [ -z "$3" ]; then
    fail "no $1 stated"
  elif [ "$(sort -u <<<"$3")" != "$2" ]; then
    fail "$1: want \"$2\", the documents say $(sort -u <<<"$3" | sed 's/.*/"&"/' | paste -sd ' ')"
  fi
}

version=$(sed -nE 's/^project\(rgba_to_webp VERSION ([0-9.]+) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
# The packages the allocator tests name in their skips are debian/control's,
# but for the C library's and the compiler's own (libc6, libasan8).
for package in $(grep -oE '"[a-z0-9.+-]+( or [a-z0-9.+-]+)*"},?$' tests/fault/allocators_test.cpp |
  tr -d '"},' | sed 's/ or /\n/g' | grep -v '\.so' | grep -vxE 'libc6|libasan8' | sort -u); do
  grep -qE "[ ,|]$package( |,|\$)" debian/control || fail "allocators_test.cpp names $package, which debian/control does not"
done
# The architectures the test command cross-builds: scripts/test's --host
# arguments, and the README's list.
hosts=$(grep -oE -- '--host=[a-z0-9]+' scripts/test | sed 's/--host=//' | sort -u | paste -sd ' ')
listed=$(mentions 'cross-builds the package for[^.]*\.' README.md | grep -oE '[a-z]+[0-9]+[a-z0-9]*' | sort -u | paste -sd ' ')
[ -n "$hosts" ] && [ "$hosts" = "$listed" ] ||
  fail "scripts/test cross-builds for \"$hosts\", the README says \"$listed\""
full_below=$(sed -nE 's/^set\(RGBA_TO_WEBP_BATCH_FULL_BELOW ([0-9]+)\)$/\1/p' src/batch/CMakeLists.txt)
if [ -z "$full_below" ] || [ $((full_below % 1024)) != 0 ]; then
  fail "no RGBA_TO_WEBP_BATCH_FULL_BELOW of whole KiB in src/batch/CMakeLists.txt"
else
  all_are "the batch converter's full file system" "$((full_below / 1024)) KiB free" \
    "$(mentions '\b[0-9]+ KiB free' docs/rgba_to_webp_batch.1.md)"
fi
minimum=$(sed -nE 's/^set\(RGBA_TO_WEBP_MIN_WEBP ([0-9.]+)\)$/\1/p' CMakeLists.txt)
grep -qE "^Build-Depends:.* libwebp-dev \(>= $minimum\)," debian/control ||
  fail "debian/control's libwebp-dev is not (>= $minimum), CMakeLists.txt's RGBA_TO_WEBP_MIN_WEBP"
[ "$(sed -nE '1s/^rgba-to-webp \(([^)]*)\).*/\1/p' debian/changelog)" = "$version" ] ||
  fail "the changelog's latest entry is not version $version"
! grep -nE "rgba_to_webp [0-9]+\.[0-9]+|\b$version\b" "$manual" ||
  fail "the manual names a version: the build takes it from CMakeLists.txt"
if [ -n "$man_page" ]; then
  date=$(sed -nE '0,/^ -- /s/^ -- .*  [A-Z][a-z]{2}, ([0-9]+ [A-Z][a-z]{2} [0-9]+) .*/\1/p' debian/changelog)
  date=$(LC_ALL=C date -u -d "$date" +%F) || fail "the changelog's latest entry has no date"
  header=$(grep -m 1 '^\.TH ' "$man_page")
  [ "$header" = ".TH RGBA_TO_WEBP 1 \"$date\" \"rgba_to_webp $version\" \"User Commands\"" ] ||
    fail "$man_page: the header is \"$header\", not version $version of $date"
fi

largest=$(sed -nE 's/^constexpr long k_max_dimension = ([0-9]+);$/\1/p' src/cli/arguments.h)
[ -n "$largest" ] || fail "no k_max_dimension in src/cli/arguments.h"
# The smallest, the bound src/cli/arguments.cpp refuses below.
smallest=$(sed -nE 's/.*parsed < ([0-9]+) \|\| parsed > k_max_dimension.*/\1/p' src/cli/arguments.cpp)
[ -n "$smallest" ] || fail "no smallest width or height in src/cli/arguments.cpp"
for side in width height; do
  range=$(entry $side | { grep -oE '[0-9]+' || true; } | sort -n | sed -n '1p; $p' | paste -sd ' ')
  [ "$range" = "$smallest $largest" ] ||
    fail "the manual's $side is bounded by \"${range:-no number}\", the code by \"$smallest $largest\""
done
all_are "the largest image" "$largest x $largest" \
  "$(mentions '\b[0-9]{5,} ?(×|x) ?[0-9]{5,}\b' "${documents[@]}" bench/largest_image.sh | sed -E 's/ ?(×|x) ?/ x /')"
[ "$(sed -nE 's/^side=([0-9]+)$/\1/p' bench/largest_image.sh)" = "$largest" ] ||
  fail "bench/largest_image.sh does not convert $largest x $largest"

# k_read_file_limit is "std::size_t{N} << SHIFTU": N << SHIFT bytes.
read_limit=$(sed -nE 's/^constexpr std::size_t k_read_file_limit = std::size_t\{([0-9]+)\} << ([0-9]+)U;$/\1 \2/p' \
  src/cli/read_file.h)
if [ -z "$read_limit" ]; then
  fail "no k_read_file_limit of the form std::size_t{N} << SHIFTU in src/cli/read_file.h"
else
  read -r count shift <<<"$read_limit"
  read_limit_bytes=$((count << shift))
  if [ $((read_limit_bytes % (1 << 30))) = 0 ]; then
    read_limit="$((read_limit_bytes >> 30)) GiB"
  else
    fail "k_read_file_limit, $read_limit_bytes bytes, is no whole number of GiB, as the documents state it"
  fi
  all_are "size of the manual's profile" "$read_limit" \
    "$(entry profile | tr '\n' ' ' | grep -oE '\b[0-9.,]+ ?([KMGT]i?B|bytes)\b' || true)"
  all_are "sizes in GiB" "$read_limit" "$(mentions '\b[0-9.]+ GiB' "${documents[@]}")"
fi

write_limit=$(((2 ** 31 - 1) & ~4095))
write_limit=$(sed -E ':a; s/([0-9])([0-9]{3})($|,)/\1,\2\3/; ta' <<<"$write_limit")
all_are "the write limit" "limit for one call, $write_limit bytes" \
  "$(mentions 'limit for one call, [0-9,]+ bytes' "${documents[@]}")"

# The allocator tests' environments, each a row of docs/reliability.md's
# table whose first column is the case's name.
environments=$(sed -n '/^std::vector<environment> environments() {$/,/^}$/p' tests/fault/allocators_test.cpp |
  sed -nE 's/^ *\{"([A-Za-z0-9]+)",.*/\1/p' | sort)
tabled=$(sed -nE 's/^\| `([A-Za-z0-9]+)` \|.*/\1/p' docs/reliability.md | sort)
[ -n "$environments" ] && [ "$environments" = "$tabled" ] ||
  fail "allocators_test.cpp's environments are \"$(paste -sd ' ' <<<"$environments")\", docs/reliability.md's table has \"$(paste -sd ' ' <<<"$tabled")\""

# The guards the configure can report, each a row of the table beside them.
guards=$(cat CMakeLists.txt cmake/*.cmake | sed -nE 's/^ *set\(guard "([^"$;]+)"\)$/\1/p')
[ -n "$guards" ] || fail "no guard the configure reports found in CMakeLists.txt or cmake/"
while IFS= read -r guard; do
  grep -qF "| $guard: " docs/reliability.md || fail "docs/reliability.md's table of guards has no \"$guard\""
done <<<"$guards"

# headings FILE: the anchors of FILE's headings as GitHub makes them:
# lower case, punctuation dropped, spaces as dashes.
headings() {
  sed -nE 's/^#+ (.*)$/\1/p' "$1" | tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}
links=0
for document in "${documents[@]}"; do
  while IFS= read -r link; do
    links=$((links + 1))
    target=${link%%#*}
    target=$(realpath -m --relative-to=. "$(dirname "$document")/${target:-$(basename "$document")}")
    if [ ! -e "$target" ]; then
      fail "$document links to $link: there is no $target"
    elif [ "$link" != "${link#*#}" ] && ! grep -qxF "${link#*#}" <(headings "$target"); then
      fail "$document links to $link: $target has no such heading"
    fi
  done < <(grep -oE '\]\([^):]+\)' "$document" | sed -E 's/^\]\(//; s/\)$//' | sort -u)
done
[ "$links" -gt 0 ] || fail "no links between the documents"
# The code's pointers into docs/: the page, and a heading quoted after it.
while IFS= read -r pointer; do
  page=${pointer%%,*}
  heading=$(sed -nE 's/^[^,]*, "(.*)"$/\1/p' <<<"$pointer")
  if [ ! -e "$page" ]; then
    fail "the code points to $page, which is not there"
  elif [ -n "$heading" ] && ! grep -qxE "#+ $heading" "$page"; then
    fail "the code points to \"$heading\" in $page, which has no such heading"
  fi
done < <(tr '\n' ' ' < <(cat src/*/*.cpp src/*/*.h) | sed -E 's#  *// *# #g' |
  grep -oE 'docs/[a-z0-9_.]+\.md(, "[^"]*")?' | sort -u)

[ $status = 0 ] &&
  echo "version $version, sizes up to $largest, inputs up to $read_limit, the write limit, the allocator cases, the guards, $links links: the documents agree"
exit $status
