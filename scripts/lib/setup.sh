# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the scripts in scripts/: installs what the build, the tests and
# the demo need on Debian 12 or 13, and nothing when it is all there already.
#
# libwebp must be at least the RGBA_TO_WEBP_MIN_WEBP of CMakeLists.txt (which
# says why). Debian 13's own libwebp-dev is recent enough and is installed
# from the release itself; Debian 12 ships an older one, so there
# libwebp-dev comes from bookworm-backports; the suite is added, when
# missing, with the archive address that the machine's own apt sources
# already use.

# Prints the codename of the running Debian release (VERSION_CODENAME in
# /etc/os-release), or nothing when it is not Debian.
debian_release() {
  (
    # shellcheck disable=SC1091
    . /etc/os-release 2>/dev/null || exit 0
    [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}"
  )
}

# webp_suite CODENAME: prints the suite that libwebp-dev and webp come from
# on that release, empty for the release's own; fails for a release the
# set-up does not know.
webp_suite() {
  case $1 in
    bookworm) echo bookworm-backports ;;
    trixie) echo "" ;;
    *) return 1 ;;
  esac
}

# unsupported_release: explains, on stderr, where the set-up works and what
# to install elsewhere.
unsupported_release() {
  local name
  name=$( (. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}") || true)
  echo "error: the set-up knows Debian 12 (bookworm) and Debian 13 (trixie), not ${name:-this system}; nothing was installed." >&2
  echo "  Install by hand: a C++17 compiler (g++ and clang), CMake (cmake_minimum_required in" >&2
  echo "  CMakeLists.txt), make, pkg-config and" >&2
  echo "  libwebp (RGBA_TO_WEBP_MIN_WEBP in CMakeLists.txt, or later) with its headers and static" >&2
  echo "  libraries; for the tests also GoogleTest, valgrind, strace and the other packages listed in" >&2
  echo "  scripts/lib/setup.sh; then build with cmake -S . -B build && cmake --build build, and test" >&2
  echo "  with (cd build && ctest)." >&2
}

# archive_of SUITE: prints the URI and the signing key (tab-separated) of the
# first enabled source that serves that suite, from deb822 .sources files or
# one-line sources.list files alike.
archive_of() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -r "$file" ] || continue
    awk -v want="$1" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " want " ") &&
            enabled != "no" && uris != "") {
          split(uris, u, " "); printf "%s\t%s\n", u[1], key; found = 1; exit
        }
        types = ""; suites = ""; uris = ""; key = ""; enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        field = tolower($1); sub(/^[^:]*:[ \t]*/, "")
        if (field == "types:") types = $0
        else if (field == "suites:") suites = $0
        else if (field == "uris:") uris = $0
        else if (field == "signed-by:") key = $0
        else if (field == "enabled:") enabled = tolower($0)
      }
      END { if (!found) flush() }
    ' "$file" | head -n 1 | grep . && return 0
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$file" ] || continue
    awk -v want="$1" '
      $1 != "deb" { next }
      {
        key = ""; i = 2
        if ($2 ~ /^\[/) {
          while (i <= NF) {
            if ($i ~ /^\[?signed-by=/) { key = $i; sub(/^\[?signed-by=/, "", key); sub(/\]$/, "", key) }
            if ($i ~ /\]$/) { i++; break }
            i++
          }
        }
        if ($(i + 1) == want) { printf "%s\t%s\n", $i, key; exit }
      }
    ' "$file" | head -n 1 | grep . && return 0
  done
  return 1
}

has_suite() {
  grep -qsE "^[^#]*(^|[[:space:]])$1([[:space:]]|\$)" \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}

# Runs a command as root: directly, through sudo, or not at all (printing
# what to run instead).
as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "error: root is needed to install packages; run as root:" >&2
    echo "  $*" >&2
    return 1
  fi
}

# write_backports_source FILE: writes a deb822 source for bookworm-backports
# on the archive of the machine's own bookworm source.
write_backports_source() {
  local line uri key
  line=$(archive_of bookworm) || {
    echo "error: no Debian bookworm source found in /etc/apt to take the archive address from" >&2
    return 1
  }
  uri=${line%%$'\t'*}
  key=${line#*$'\t'}
  {
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\n' "$uri"
    if [ -n "$key" ]; then
      printf 'Signed-By: %s\n' "$key"
    fi
  } | as_root tee "$1" >/dev/null
}

# package_installed NAME[:ARCH]: whether the package is installed for ARCH,
# by default this machine's architecture (or for all). dpkg lists a package
# installed for several architectures (Multi-Arch: same, as libwebp-dev) once
# for each.
package_installed() {
  local name=${1%%:*} arch
  arch=$(dpkg --print-architecture)
  case $1 in
    *:*) arch=${1#*:} ;;
  esac
  # The answer whole before it is searched: a grep -q that stops at the
  # first match could end dpkg-query with SIGPIPE, which pipefail reports.
  local answer
  answer=$(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$name" 2>/dev/null) || true
  grep -qE "^($arch|all) installed\$" <<<"$answer"
}

webp_recent_enough() {
  local version minimum
  package_installed libwebp-dev || return 1
  version=$(dpkg-query -W -f='${Version}' "libwebp-dev:$(dpkg --print-architecture)")
  minimum=$(sed -n 's/^set(RGBA_TO_WEBP_MIN_WEBP \([0-9.]*\))$/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../../CMakeLists.txt")
  [ -n "$minimum" ] || { echo "error: no RGBA_TO_WEBP_MIN_WEBP in CMakeLists.txt" >&2; return 1; }
  dpkg --compare-versions "$version" ge "$minimum"
}

# ensure_packages PACKAGE...: installs those of the named packages that are
# missing, and a libwebp-dev recent enough; libwebp-dev and webp (libwebp's
# own tools, which must match the library) come from the suite webp_suite
# names. Installs nothing on a release it does not know.
ensure_packages() {
  local missing=() webp=() package release suite
  webp_recent_enough || webp+=(libwebp-dev)
  for package in "$@"; do
    package_installed "$package" && continue
    case $package in
      webp) webp+=("$package") ;;
      *) missing+=("$package") ;;
    esac
  done
  [ ${#missing[@]} -eq 0 ] && [ ${#webp[@]} -eq 0 ] && return 0

  release=$(debian_release)
  suite=$(webp_suite "$release") || {
    unsupported_release
    return 1
  }
  local from=()
  [ -z "$suite" ] || from=(-t "$suite")
  if [ "$(id -u)" != 0 ] && ! command -v sudo >/dev/null 2>&1; then
    echo "error: packages are missing and installing them needs root; as root, run this command again, or:" >&2
    if [ -n "$suite" ] && [ ${#webp[@]} -gt 0 ] && ! has_suite "$suite"; then
      echo "  (add $suite to /etc/apt/sources.list.d on your Debian mirror)" >&2
    fi
    echo "  apt-get update" >&2
    [ ${#missing[@]} -eq 0 ] || echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
    [ ${#webp[@]} -eq 0 ] || echo "  apt-get install -y --no-install-recommends ${from[*]} ${webp[*]}" >&2
    return 1
  fi
  if [ "$suite" = bookworm-backports ] && [ ${#webp[@]} -gt 0 ] && ! has_suite "$suite"; then
    write_backports_source /etc/apt/sources.list.d/bookworm-backports.sources || return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q || return 1
  if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get install -y -q --no-install-recommends "${missing[@]}" || return 1
  fi
  if [ ${#webp[@]} -gt 0 ]; then
    as_root apt-get install -y -q --no-install-recommends "${from[@]}" "${webp[@]}" || return 1
  fi
}

# allocator_packages: prints the allocators and heap tools the allocator
# tests run the tool under (tests/fault/allocators_test.cpp); two of them are
# named by release.
allocator_packages() {
  local common="libjemalloc2 electric-fence duma libdmalloc5 heaptrack libc-devtools"
  case $(debian_release) in
    bookworm) echo "$common libtcmalloc-minimal4 libmimalloc2.0" ;;
    *) echo "$common libtcmalloc-minimal4t64 libmimalloc3" ;;
  esac
}

# ensure_available_packages PACKAGE...: installs those of the named packages
# that are missing and that the machine's archive has; the tests that need
# one the archive lacks skip, naming it.
ensure_available_packages() {
  local missing=() package policy
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q || return 1
  local available=()
  for package in "${missing[@]}"; do
    # (The policy whole first, as in package_installed.)
    policy=$(apt-cache policy "$package" 2>/dev/null) || true
    if grep -q 'Candidate: [^(]' <<<"$policy"; then
      available+=("$package")
    else
      echo "note: $package is not in this machine's archive; the tests that need it skip" >&2
    fi
  done
  [ ${#available[@]} -eq 0 ] || as_root apt-get install -y -q --no-install-recommends "${available[@]}"
}

# What every build needs: compilers, CMake, pkg-config, GoogleTest, readelf,
# the linters, valgrind (the fault-injection tests run under it), strace (the
# test that the output goes out in one write), musl's headers (the test that
# the tool compiles without glibc). libclang-rt-dev is the sanitizer and
# libFuzzer runtime of the release's own clang, whatever its version.
BUILD_PACKAGES=(g++ clang libclang-rt-dev cmake make pkg-config libgtest-dev libbenchmark-dev binutils
  clang-format clang-tidy valgrind strace musl-dev)
# What the interop, package and Debian 13 tests need: other decoders, a
# browser, a real sRGB profile, GNU parallel (the README's recipe), the man
# page tools, CPack's DEB tools, lintian, diffoscope (to say where two builds
# differ), git (the reproducible build takes its timestamp from the last
# commit), and debootstrap with Debian's keys for the clean systems that the
# package is installed on and that the Debian 13 test builds in.
INTEROP_PACKAGES=(webp python3 python3-pil libvips-tools imagemagick chromium icc-profiles-free parallel rsync openssh-client
  man-db groff-base dpkg-dev file lintian diffoscope-minimal git debootstrap debian-archive-keyring)
# What the benchmarks need besides the interop tools: hyperfine, GNU time,
# gnuplot (valgrind, for the profile, is in BUILD_PACKAGES).
BENCH_PACKAGES=(webp python3 python3-pil libvips-tools imagemagick icc-profiles-free hyperfine time gnuplot-nox)

# The CTest names (a regular expression) of the allocation sweeps at the
# largest size of tests/fault/fault_test.cpp's table, 300 x 200, there to take
# libwebp through its paths for larger images. The runs that take a libwebp
# release build/ already takes through them, and the run under emulation,
# where they take most of the time, leave them out (ctest -E).
LARGEST_SWEEPS=_300x200_

# The clang build with AddressSanitizer, UndefinedBehaviorSanitizer and the
# libFuzzer targets, in build-sanitize/.
configure_sanitize_build() {
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DRGBA_TO_WEBP_WERROR=ON -DRGBA_TO_WEBP_SANITIZE=ON -DRGBA_TO_WEBP_BENCHMARKS=ON -DRGBA_TO_WEBP_TESTS=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@"
}

# The release build that the demo and the tests share: g++, warnings as
# errors, the benchmarks, compile commands for clang-tidy.
configure_release_build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DRGBA_TO_WEBP_WERROR=ON -DRGBA_TO_WEBP_BENCHMARKS=ON -DRGBA_TO_WEBP_TESTS=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
}

# configure_distribution_build DIR CC CXX [CMAKE-ARG...]: a build with the
# flags Debian's packaging passes (debhelper's CMake steps): dpkg-buildflags
# with every hardening feature, its CPPFLAGS added to the compile flags,
# since CMake reads no CPPFLAGS, and build type None; warnings as errors and
# the tests on.
configure_distribution_build() {
  local dir=$1 cc=$2 cxx=$3 cppflags
  shift 3
  local -x DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DRGBA_TO_WEBP_WERROR=ON -DRGBA_TO_WEBP_TESTS=ON "$@"
}
