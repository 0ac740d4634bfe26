// SPDX-License-Identifier: BSD-3-Clause
//
// The tool under the allocators and heap tools that users start programs
// with: each run gives the status, the silence and the bytes it gives with
// none, and the allocator serves, or the tool sees, the tool's blocks
// (jemalloc's statistics, heaptrack's and memusage's counts, an overrun that
// MALLOC_CHECK_ catches). Under jemalloc an address-space limit gives every
// run its stage's status too. A library Debian does not have installed here
// is a skip that names it.

#include "exit_status.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#ifndef RGBA_TO_WEBP_FAULT_INJECTOR
#error "RGBA_TO_WEBP_FAULT_INJECTOR must name the fault injector"
#endif
#ifndef RGBA_TO_WEBP_DLADDR_COUNTER
#error "RGBA_TO_WEBP_DLADDR_COUNTER must name the preloaded count of dladdr calls"
#endif

namespace {

// What shows that the environment's allocator or tool had the tool's blocks.
enum class witness {
  none,            // status, silence and bytes only: these abort on a block not theirs
  jemalloc_stats,  // jemalloc's large allocations count every large block of the tool's
  heaptrack,       // heaptrack counts at least every allocation of the tool's
  memusage,        // so does glibc's memusage
  overrun_caught,  // MALLOC_CHECK_=3 stops the run when a block is overrun by one byte
};

struct environment {
  const char* name;
  std::vector<std::string> libraries;  // file name patterns of the library to preload
  std::vector<std::string> settings;   // NAME=value; @dir is the run's scratch directory
  witness check;
  std::string package;  // what to install when the library is missing
};

std::vector<environment> environments() {
  return {
      {"Jemalloc", {"libjemalloc.so.2"}, {}, witness::jemalloc_stats, "libjemalloc2"},
      {"AddressSanitizer",
       {"libasan.so.*"},
       {"ASAN_OPTIONS=verify_asan_link_order=0"},
       witness::none,
       "libasan8"},
      {"ElectricFence", {"libefence.so.0"}, {"EF_DISABLE_BANNER=1"}, witness::none, "electric-fence"},
      {"Duma", {"libduma.so.0"}, {"DUMA_DISABLE_BANNER=1"}, witness::none, "duma"},
      {"Dmalloc",
       {"libdmalloc.so.5"},
       {"DMALLOC_OPTIONS=debug=0x4e48503,log=@dir/dmalloc.log"},
       witness::none,
       "libdmalloc5"},
      {"MallocCheck", {"libc_malloc_debug.so.0"}, {"MALLOC_CHECK_=3"}, witness::overrun_caught, "libc6"},
      {"Heaptrack", {}, {}, witness::heaptrack, "heaptrack"},
      {"Memusage", {}, {}, witness::memusage, "libc-devtools"},
      {"TcmallocMinimal",
       {"libtcmalloc_minimal.so.4"},
       {},
       witness::none,
       "libtcmalloc-minimal4t64 or libtcmalloc-minimal4"},
      {"TcmallocMinimalDebug",
       {"libtcmalloc_minimal_debug.so.4"},
       {},
       witness::none,
       "libtcmalloc-minimal4t64 or libtcmalloc-minimal4"},
      {"Mimalloc",
       {"libmimalloc.so.3", "libmimalloc.so.2"},
       {},
       witness::none,
       "libmimalloc3 or libmimalloc2.0"},
  };
}

// The two ways the tool links libwebp, and how many dladdr calls each makes
// in a run: the executable's own malloc finds the allocator after it once,
// with up to three calls for each of malloc and calloc; the static build
// wraps libwebp's calls at link time and looks nothing up.
struct tool_build {
  const char* name;
  const char* path;
  unsigned long least_dladdr_calls;
  unsigned long most_dladdr_calls;
};

const tool_build k_builds[] = {{"Static", RGBA_TO_WEBP_EXECUTABLE, 0, 0},
                               {"SharedWebp", RGBA_TO_WEBP_SHARED_WEBP_EXECUTABLE, 1, 6}};

// The dladdr calls of the tool's executable that dladdr_counter.c wrote to
// `report`, or -1 when it wrote none.
long dladdr_calls(const std::string& report) {
  const bytes text = read_bytes(report);
  std::istringstream fields(std::string(text.begin(), text.end()));
  std::string label;
  long calls = -1;
  return fields >> label >> calls && label == "dladdr" ? calls : -1;
}

struct environment_case {
  environment env;
  tool_build tool;
};

std::string case_name(const environment_case& each) {
  return std::string(each.env.name) + "_" + each.tool.name;
}

void PrintTo(const environment_case& each, std::ostream* out) { *out << case_name(each); }

std::vector<environment_case> environment_cases() {
  std::vector<environment_case> cases;
  for (const environment& env : environments()) {
    for (const tool_build& tool : k_builds) {
      cases.push_back({env, tool});
    }
  }
  return cases;
}

// One image of the table, and how it is encoded.
struct image {
  tool_inputs files;
  alpha_kind alpha;
  bool lossless;
};

image make_image(int width, int height, alpha_kind alpha, bool lossless) {
  return {make_tool_inputs(width, height, alpha), alpha, lossless};
}

std::string describe(const image& in) {
  return std::string(in.lossless ? "lossless " : "lossy ") + std::to_string(in.files.width) + "x" +
         std::to_string(in.files.height) + (in.alpha == alpha_kind::opaque ? " opaque" : " with alpha");
}

std::vector<std::string> tool_args(const image& in, const std::string& output) {
  return {std::to_string(in.files.width), std::to_string(in.files.height),
          in.lossless ? "100" : "82.5",   in.files.pixel_path,
          in.files.profile_path,          output};
}

struct result {
  tool_run run;
  bytes output;
};

result run_in(const image& in, const std::string& tool, const run_options& base, const std::string& dir) {
  run_options options = base;
  options.tool = tool;
  const std::string output = dir + "/out.webp";
  result done{run_tool(tool_args(in, output), options), read_bytes(output)};
  return done;
}

std::string with_dir(std::string setting, const std::string& dir) {
  const std::size_t at = setting.find("@dir");
  if (at != std::string::npos) {
    setting.replace(at, 4, dir);
  }
  return setting;
}

// The tool's allocations in a clean run, as the fault injector counts them:
// all of them, and those jemalloc serves as large (above its largest small
// size class, 14 KiB).
struct allocation_counts {
  unsigned long all = 0;
  unsigned long large = 0;
};

allocation_counts count_allocations(const image& in, const std::string& tool) {
  const std::string dir = make_scratch_dir();
  run_options options;
  options.environment = {std::string("LD_PRELOAD=") + RGBA_TO_WEBP_FAULT_INJECTOR,
                         "RGBA_TO_WEBP_FAULT_REPORT=" + dir + "/report"};
  const result clean = run_in(in, tool, options, dir);
  EXPECT_EQ(clean.run.status, k_exit_ok);
  const bytes report = read_bytes(dir + "/report");
  std::istringstream lines(std::string(report.begin(), report.end()));
  allocation_counts counts;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    unsigned long index = 0;
    unsigned long size = 0;
    if (fields >> kind >> index >> size && kind == "alloc") {
      ++counts.all;
      counts.large += size > 14UL * 1024UL ? 1U : 0U;
    }
  }
  remove_tree(dir);
  return counts;
}

// The number after `label` on the first line of `text` that starts with it
// (after white space), or -1.
long number_after(const std::string& text, const std::string& label) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, label.size(), label) == 0) {
      std::istringstream rest(line.substr(start + label.size()));
      long value = -1;
      rest >> value;
      return value;
    }
  }
  return -1;
}

// Empty when `file` decodes to `in`'s size.
std::string check_decodes(const bytes& file, const image& in) {
  int width = 0;
  int height = 0;
  std::uint8_t* decoded = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
  WebPFree(decoded);
  if (decoded == nullptr || width != in.files.width || height != in.files.height) {
    return "output does not decode to a " + std::to_string(in.files.width) + "x" +
           std::to_string(in.files.height) + " image";
  }
  return "";
}

class PreloadedAllocator : public testing::TestWithParam<environment_case> {};

// The allocators and heap tools installed are the build machine's: a cross
// build's tool would be started with libraries of another architecture.
constexpr bool k_cross_build = RGBA_TO_WEBP_CROSS_BUILD != 0;
constexpr const char* k_cross_skip = "a cross build: the allocators installed are the build machine's";

TEST_P(PreloadedAllocator, SameResultAndTheAllocatorHasEveryBlock) {
  if (k_cross_build) {
    GTEST_SKIP() << k_cross_skip;
  }
  const environment& env = GetParam().env;
  const std::string tool = GetParam().tool.path;
  const std::string library = env.libraries.empty() ? "" : find_library(env.libraries);
  if (!env.libraries.empty() && library.empty()) {
    GTEST_SKIP() << env.libraries.front() << " not found; install " << env.package;
  }
  const std::string heaptrack = find_file({"/usr/bin/heaptrack"});
  const std::string heaptrack_print = find_file({"/usr/bin/heaptrack_print"});
  const std::string memusage = find_file({"/usr/bin/memusage"});
  if (env.check == witness::heaptrack && (heaptrack.empty() || heaptrack_print.empty())) {
    GTEST_SKIP() << "heaptrack not found; install " << env.package;
  }
  if (env.check == witness::memusage && memusage.empty()) {
    GTEST_SKIP() << "memusage not found; install " << env.package;
  }

  int overruns_caught = 0;
  for (const bool lossless : {false, true}) {
    for (const alpha_kind alpha : {alpha_kind::opaque, alpha_kind::ramp_and_holes}) {
      const image in = make_image(256, 192, alpha, lossless);
      SCOPED_TRACE(describe(in));
      const std::string dir = make_scratch_dir();
      const result plain = run_in(in, tool, run_options{}, dir);
      ASSERT_EQ(plain.run.status, k_exit_ok);

      // The count of dladdr calls preloaded after the environment's library.
      run_options options;
      options.environment = {
          "LD_PRELOAD=" + (library.empty() ? "" : library + ":") + RGBA_TO_WEBP_DLADDR_COUNTER,
          "RGBA_TO_WEBP_DLADDR_REPORT=" + dir + "/dladdr"};
      for (const std::string& setting : env.settings) {
        options.environment.push_back(with_dir(setting, dir));
      }
      if (env.check == witness::heaptrack) {
        options.prefix = {heaptrack, "-o", dir + "/heaptrack"};
      } else if (env.check == witness::memusage) {
        options.prefix = {memusage};
      }
      const result under = run_in(in, tool, options, dir);
      EXPECT_TRUE(under.run.exited) << "killed by signal " << under.run.signal << ": " << under.run.err;
      EXPECT_EQ(under.run.status, k_exit_ok) << under.run.err;
      EXPECT_TRUE(under.output == plain.output) << "not the bytes of a run with no allocator preloaded";
      // heaptrack and memusage report on the streams themselves.
      if (options.prefix.empty()) {
        EXPECT_EQ(under.run.out + under.run.err, "");
      }
      // The allocator looked up once, not at every allocation. memusage's
      // script sets LD_PRELOAD to its own library alone, dropping the count.
      if (env.check != witness::memusage) {
        const long calls = dladdr_calls(dir + "/dladdr");
        EXPECT_GE(calls, static_cast<long>(GetParam().tool.least_dladdr_calls)) << "-1: no count written";
        EXPECT_LE(calls, static_cast<long>(GetParam().tool.most_dladdr_calls))
            << "dladdr calls of the tool's";
      }

      const allocation_counts tool_blocks = count_allocations(in, tool);
      ASSERT_GT(tool_blocks.large, 0U);
      switch (env.check) {
        case witness::jemalloc_stats: {
          options.environment.emplace_back("MALLOC_CONF=stats_print:true");
          const result stats = run_in(in, tool, options, dir);
          EXPECT_GE(number_after(stats.run.err, "large:"), 0) << "no statistics: " << stats.run.err;
          // large: allocated, then nmalloc.
          std::istringstream line(stats.run.err.substr(stats.run.err.find("\nlarge:") + 7));
          long allocated = 0;
          long large_blocks = 0;
          line >> allocated >> large_blocks;
          EXPECT_GE(large_blocks, static_cast<long>(tool_blocks.large))
              << "jemalloc served fewer large blocks than the tool allocates";
          break;
        }
        case witness::heaptrack: {
          run_options print;
          print.tool = heaptrack_print;
          // heaptrack.zst, or heaptrack.gz where heaptrack has no zstd (Debian 13's).
          const tool_run printed = run_tool({find_file({dir + "/heaptrack.*"})}, print);
          EXPECT_GE(number_after(printed.out, "calls to allocation functions:"),
                    static_cast<long>(tool_blocks.all))
              << printed.out.substr(0, 2000);
          break;
        }
        case witness::memusage: {
          const long calls = number_after(under.run.err, "\x1b[00;34m malloc|\x1b[0m") +
                             number_after(under.run.err, "\x1b[00;34m calloc|\x1b[0m") +
                             number_after(under.run.err, "\x1b[00;34mrealloc|\x1b[0m");
          EXPECT_GE(calls, static_cast<long>(tool_blocks.all)) << under.run.err;
          break;
        }
        case witness::overrun_caught: {
          // One byte written past the pixel block right after it is read: the
          // checker finds it when the block is freed and aborts the run. (The
          // checker comes first, so that it makes every block.)
          run_options overrun = options;
          overrun.environment = {"LD_PRELOAD=" + library + ":" + RGBA_TO_WEBP_FAULT_INJECTOR,
                                 "MALLOC_CHECK_=3", "RGBA_TO_WEBP_FAULT_PLAN=fread:1:overrun"};
          const result caught = run_in(in, tool, overrun, dir);
          EXPECT_TRUE(caught.run.exited || caught.run.signal == SIGABRT) << "signal " << caught.run.signal;
          overruns_caught += caught.run.exited ? 0 : 1;
          break;
        }
        case witness::none:
          break;
      }
      remove_tree(dir);
      remove_tree(in.files.dir);
    }
  }
  // glibc's guard byte after a block is the block's address folded to a
  // byte; where that is 0, a lost guard byte cannot show. So one run in a
  // hundred or so, at random, cannot catch its overrun; two of four must.
  if (env.check == witness::overrun_caught) {
    EXPECT_GE(overruns_caught, 2) << "MALLOC_CHECK_ missed the overruns: it did not make the blocks";
  }
}

INSTANTIATE_TEST_SUITE_P(Environments, PreloadedAllocator, testing::ValuesIn(environment_cases()),
                         [](const testing::TestParamInfo<environment_case>& each) {
                           return case_name(each.param);
                         });

// Under jemalloc and an address-space limit (ulimit -v) that rises in steps
// of 1 MiB up to the first that lets the run succeed: every run ends with one
// of the tool's statuses, silently, and a status 0 writes the same bytes as
// a run without a limit. A limit at which a plain program (cat) cannot start
// under jemalloc, or dies, is jemalloc's, not the tool's, and is passed over.
TEST(AddressSpaceLimit, UnderJemallocEveryRunGivesAToolStatus) {
  if (k_cross_build) {
    GTEST_SKIP() << k_cross_skip;
  }
  const std::string jemalloc = find_library({"libjemalloc.so.2"});
  if (jemalloc.empty()) {
    GTEST_SKIP() << "libjemalloc.so.2 not found; install libjemalloc2";
  }
  const auto limited = [&](unsigned long mebibytes) {
    return std::vector<std::string>{
        "/bin/sh", "-c", "ulimit -v " + std::to_string(mebibytes * 1024) + R"( && exec "$0" "$@")"};
  };
  for (const tool_build& tool : k_builds) {
    for (const bool lossless : {false, true}) {
      const image in = make_image(256, 256, alpha_kind::ramp_and_holes, lossless);
      SCOPED_TRACE(describe(in) + " " + tool.name);
      const std::string dir = make_scratch_dir();
      const result plain = run_in(in, tool.path, run_options{}, dir);
      ASSERT_EQ(plain.run.status, k_exit_ok);
      int tried = 0;
      bool succeeded = false;
      for (unsigned long limit = 1; limit <= 1024 && !succeeded; ++limit) {
        run_options options;
        options.prefix = limited(limit);
        options.environment = {"LD_PRELOAD=" + jemalloc};
        run_options cat = options;
        cat.tool = "/bin/cat";
        const tool_run baseline = run_tool({"/dev/null"}, cat);
        if (!baseline.exited || baseline.status == 127 ||
            baseline.err.find("cannot be preloaded") != std::string::npos) {
          continue;
        }
        ++tried;
        const result under = run_in(in, tool.path, options, dir);
        SCOPED_TRACE("ulimit -v " + std::to_string(limit * 1024));
        ASSERT_TRUE(under.run.exited) << "killed by signal " << under.run.signal;
        ASSERT_NE(std::find(k_exit_statuses.begin(), k_exit_statuses.end(), under.run.status),
                  k_exit_statuses.end())
            << "status " << under.run.status << ": " << under.run.err;
        EXPECT_EQ(under.run.out + under.run.err, "");
        if (under.run.status == k_exit_ok) {
          EXPECT_EQ(check_decodes(under.output, in), "");
          EXPECT_TRUE(under.output == plain.output);
          succeeded = true;
        }
      }
      EXPECT_TRUE(succeeded) << "no limit up to 1 GiB let the run succeed";
      EXPECT_GT(tried, 3) << "too few limits were the tool's";
      std::cout << describe(in) << " " << tool.name << ": " << tried << " limits\n";
      remove_tree(dir);
      remove_tree(in.files.dir);
    }
  }
}

}  // namespace
