// SPDX-License-Identifier: BSD-3-Clause
//
// Failure injection: every allocation, every stdio call and every descriptor
// call of the reader the tool makes is made to fail in turn, through the
// preloaded fault injector; the I/O runs and some of the allocation sweeps
// (allocation_cases says which) go under valgrind's memcheck. Also real
// faults of the inputs: files that change size while being read, and
// unseekable inputs. A closed pipe and the file-size limit as output are
// cli_test.cpp's.

#include "exit_status.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef RGBA_TO_WEBP_FAULT_INJECTOR
#error "RGBA_TO_WEBP_FAULT_INJECTOR must name the fault injector"
#endif

namespace {

// What an output path holds before each run, to show whether the run touched it.
const bytes k_previous_output = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};

// The injector's report of one run.
struct report {
  // "alloc N SIZE PTR", "free PTR", "open PATH", "fopen PATH", "fclose", "fail ..."
  std::vector<std::string> events;
  std::map<std::string, unsigned long> calls;
  long injected = -1;  // -1: no report, so the injector never armed
};

report parse_report(const std::string& text) {
  report parsed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("calls ", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::string field;
      while (fields >> field) {
        const std::size_t equals = field.find('=');
        parsed.calls[field.substr(0, equals)] = std::stoul(field.substr(equals + 1));
      }
    } else if (line.rfind("injected ", 0) == 0) {
      parsed.injected = std::stol(line.substr(9));
    } else {
      parsed.events.push_back(line);
    }
  }
  return parsed;
}

// valgrind's memcheck, failing (status 99) on any error or leak of any kind.
// The injector goes to valgrind's launcher script too; it acts only in a
// process named rgba_to_webp. Valgrind must not take over the injector's
// malloc, nor a tool's own: it then sees the allocations when the injector
// passes them on to the C library's.
// valgrind as the build found it for the target: empty for a target it
// cannot run (an emulated one), where memcheck runs are left out.
bool have_memcheck() { return !std::string(RGBA_TO_WEBP_VALGRIND).empty(); }

constexpr const char* k_no_memcheck = "no valgrind runs this build's target";

std::vector<std::string> memcheck_command() {
  return {RGBA_TO_WEBP_VALGRIND,
          "--quiet",
          "--soname-synonyms=somalloc=nouserintercepts",
          "--leak-check=full",
          "--show-leak-kinds=all",
          "--errors-for-leak-kinds=all",
          "--error-exitcode=99"};
}

// What a 32-bit tool under the build machine's 64-bit valgrind launcher gets
// on its standard error, from the launcher's own loader, which cannot take
// the preloaded 32-bit injector and leaves it to the tool's process, where
// it loads: that line, and only that, is the launcher's and is dropped.
std::string without_launcher_preload_warning(const std::string& err) {
  if (sizeof(void*) != 4) {
    return err;
  }
  const std::string warning =
      std::string("ERROR: ld.so: object '") + RGBA_TO_WEBP_FAULT_INJECTOR +
      "' from LD_PRELOAD cannot be preloaded (wrong ELF class: ELFCLASS32): ignored.\n";
  std::string kept = err;
  for (std::size_t at = kept.find(warning); at != std::string::npos; at = kept.find(warning)) {
    kept.erase(at, warning.size());
  }
  return kept;
}

struct injected_run {
  tool_run run;
  report injector;
  std::string memcheck;  // valgrind's complaints; empty when clean
  bytes output;
  std::string output_path;
};

// Runs the tool on `in` with `quality`, under memcheck unless `memcheck` is
// false or valgrind does not run the target, the injector following `plan`
// (empty: fail nothing), into an output path holding k_previous_output.
// `tool` empty means the release executable. `pixel_path` empty means in's.
// `allocator`, when given, is a shared library preloaded after the injector
// (jemalloc, say).
injected_run run_injected(const tool_inputs& in, const std::string& quality, const std::string& plan,
                          const std::string& tool = "", const std::string& pixel_path = "",
                          bool memcheck = true, const std::string& allocator = "") {
  const std::string dir = make_scratch_dir();
  injected_run result;
  result.output_path = dir + "/out.webp";
  write_bytes(result.output_path, k_previous_output);
  run_options options;
  options.tool = tool;
  if (memcheck && have_memcheck()) {
    options.prefix = memcheck_command();
    options.prefix.push_back("--log-file=" + dir + "/memcheck");
  }
  // An allocator preloaded after the injector serves its calls.
  options.environment = {
      std::string("LD_PRELOAD=") + RGBA_TO_WEBP_FAULT_INJECTOR + (allocator.empty() ? "" : ":" + allocator),
      "RGBA_TO_WEBP_FAULT_REPORT=" + dir + "/report"};
  if (!plan.empty()) {
    options.environment.push_back("RGBA_TO_WEBP_FAULT_PLAN=" + plan);
  }
  result.run =
      run_tool({std::to_string(in.width), std::to_string(in.height), quality,
                pixel_path.empty() ? in.pixel_path : pixel_path, in.profile_path, result.output_path},
               options);
  if (!options.prefix.empty()) {
    result.run.err = without_launcher_preload_warning(result.run.err);
  }
  const bytes report_text = read_bytes(dir + "/report");
  result.injector = parse_report(std::string(report_text.begin(), report_text.end()));
  const bytes complaints = read_bytes(dir + "/memcheck");
  result.memcheck.assign(complaints.begin(), complaints.end());
  result.output = read_bytes(result.output_path);
  remove_tree(dir);
  return result;
}

// Empty when `file` is a complete WebP file of `in`'s image with its profile
// (none for an empty profile file), decoding to the input exactly when
// lossless; otherwise what is wrong.
std::string check_output(const bytes& file, const tool_inputs& in, bool lossless) {
  int width = 0;
  int height = 0;
  std::uint8_t* decoded = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
  if (decoded == nullptr) {
    return "output does not decode";
  }
  const bool same = std::equal(in.pixels.begin(), in.pixels.end(), decoded);
  WebPFree(decoded);
  if (width != in.width || height != in.height) {
    return "decoded size have " + std::to_string(width) + "x" + std::to_string(height) + ", want " +
           std::to_string(in.width) + "x" + std::to_string(in.height);
  }
  if (lossless && !same) {
    return "lossless output does not decode to the input";
  }
  const WebPData data = {file.data(), file.size()};
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux == nullptr) {
    return "output does not demux";
  }
  WebPChunkIterator profile;
  bool profile_ok = in.profile.empty();
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &profile) != 0) {
    profile_ok = profile.chunk.size == in.profile.size() &&
                 std::equal(in.profile.begin(), in.profile.end(), profile.chunk.bytes);
    WebPDemuxReleaseChunkIterator(&profile);
  }
  WebPDemuxDelete(demux);
  return profile_ok           ? ""
         : in.profile.empty() ? "an ICCP chunk from an empty profile file"
                              : "output's ICCP chunk is not the profile";
}

// Where in a run an allocation happens, in run order.
enum class stage { pixel_read, encoding, container, profile_read, attach_or_assembly, output };

int status_of(stage at) {
  switch (at) {
    case stage::pixel_read:
      return k_exit_pixels;
    case stage::encoding:
      return k_exit_encoding;
    case stage::container:
    case stage::profile_read:
      return k_exit_profile;
    default:
      return k_exit_output;
  }
}

// The stage of every allocation of a clean run, from the order of its events:
// the pixel file is opened, read and closed, the pixel block is freed right
// after encoding, the container is opened, the profile opened, read and
// closed, the profile attached and the file assembled, then the output
// opened.
std::vector<stage> allocation_stages(const report& clean, std::size_t pixel_length) {
  std::vector<stage> stages;
  int opened = 0;
  int closed = 0;
  bool pixels_freed = false;
  std::string pixel_block;
  for (const std::string& event : clean.events) {
    std::istringstream fields(event);
    std::string kind;
    fields >> kind;
    if (kind == "open" || kind == "fopen") {
      ++opened;
    } else if (kind == "fclose") {
      ++closed;
    } else if (kind == "free") {
      std::string block;
      fields >> block;
      pixels_freed = pixels_freed || (closed == 1 && block == pixel_block);
    } else if (kind == "alloc") {
      std::size_t size = 0;
      std::string index;
      std::string block;
      fields >> index >> size >> block;
      stage at = stage::output;
      if (closed == 0) {
        at = stage::pixel_read;
        if (size == pixel_length) {
          pixel_block = block;
        }
      } else if (!pixels_freed) {
        at = stage::encoding;
      } else if (opened == 1) {
        at = stage::container;
      } else if (opened == 2 && closed == 1) {
        at = stage::profile_read;
      } else if (opened == 2) {
        at = stage::attach_or_assembly;
      }
      stages.push_back(at);
    }
  }
  return stages;
}

bool has_event(const injected_run& result, const std::string& event) {
  return std::find(result.injector.events.begin(), result.injector.events.end(), event) !=
         result.injector.events.end();
}

bool opened_output(const injected_run& result) { return has_event(result, "fopen " + result.output_path); }

// What every run must show, whatever failed: a normal exit with one of the
// tool's statuses, no output on either stream, nothing from memcheck, no
// read from a descriptor left non-blocking, and an untouched output file
// unless the tool got as far as opening it.
std::string check_common(const injected_run& result) {
  const tool_run& run = result.run;
  if (!run.exited) {
    return "killed by signal " + std::to_string(run.signal);
  }
  for (const std::string& event : result.injector.events) {
    if (event.rfind("nonblocking ", 0) == 0) {
      return event + ": the stream's descriptor still has O_NONBLOCK";
    }
  }
  if (!result.memcheck.empty() || run.status == 99) {
    return "memcheck: " + result.memcheck;
  }
  if (std::find(k_exit_statuses.begin(), k_exit_statuses.end(), run.status) == k_exit_statuses.end()) {
    return "status " + std::to_string(run.status);
  }
  if (!run.out.empty() || !run.err.empty()) {
    return "printed: " + run.out + run.err;
  }
  if (run.status != k_exit_ok && !opened_output(result) && result.output != k_previous_output) {
    return "output changed although never opened";
  }
  return "";
}

// How many runs go at once: RGBA_TO_WEBP_FAULT_WORKERS when set to a
// positive number (CTest sets 1 under emulation, where a child forked from a
// process with many threads can deadlock in qemu-user), otherwise one per
// core.
unsigned worker_count() {
  const char* const setting = std::getenv("RGBA_TO_WEBP_FAULT_WORKERS");
  if (setting != nullptr && *setting != '\0') {
    char* end = nullptr;
    const unsigned long workers = std::strtoul(setting, &end, 10);
    if (*end == '\0' && workers > 0 && workers <= 1024) {
      return static_cast<unsigned>(workers);
    }
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

// Runs `job(i)` for every i below `count` on worker_count() threads.
template <typename Job>
void run_parallel(std::size_t count, Job job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned cores = worker_count();
  workers.reserve(cores);
  for (unsigned w = 0; w < cores; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        job(i);
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
}

// The builds a sweep runs against.
enum class build {
  release,       // the tool of this build
  shared_webp,   // the tool as built with shared libwebp (the same tool in such a build)
  decode_check,  // a tool that counts nothing and checks streams by decoding, when one is given
};

// The tool that checks streams by decoding them, as a build where glibc's
// allocator is out of reach makes it: tests/linker/linker_fallback.sh builds one
// and names it in this variable. Empty when unset, and there are no such
// cases.
std::string decode_check_executable() {
  const char* const path = std::getenv("RGBA_TO_WEBP_DECODE_CHECK_EXECUTABLE");
  return path == nullptr ? "" : path;
}

// One sweep: every allocation of a run failed in turn.
struct allocation_case {
  int width;
  int height;
  alpha_kind alpha;
  bool lossless;
  bool onward;    // every allocation from N on fails, not only the N-th
  bool memcheck;  // each run under valgrind's memcheck
  build tool;
  bool jemalloc = false;  // jemalloc preloaded, serving every block
};

std::string case_name(const allocation_case& each) {
  const char* const alpha = each.alpha == alpha_kind::opaque      ? "Opaque"
                            : each.alpha == alpha_kind::two_level ? "TwoLevelAlpha"
                                                                  : "ManyLevelAlpha";
  const char* const tool = each.tool == build::shared_webp    ? "_SharedWebp"
                           : each.tool == build::decode_check ? "_DecodeCheck"
                                                              : "";
  return std::string(each.lossless ? "Lossless" : "Lossy") + "_" + std::to_string(each.width) + "x" +
         std::to_string(each.height) + "_" + alpha + (each.onward ? "_Onward" : "_Once") +
         (each.memcheck ? "_Memcheck" : "") + tool + (each.jemalloc ? "_Jemalloc" : "");
}

// gtest prints the parameter with this, in test listings and CTest's names.
void PrintTo(const allocation_case& each, std::ostream* out) { *out << case_name(each); }

// Sizes on both sides of the encoder's size-dependent paths (17 x 17 is the
// first whose alpha plane goes through the lossless predictors), each with
// no alpha, two levels and many, lossy and lossless, failing once and
// onward. The 16 x 16 many-level runs go under memcheck; memcheck would make
// the whole table too slow. The other builds take a smaller table: both
// modes, opaque and many-level, at 17 x 17 (where libwebp loses failures)
// and 64 x 48.
std::vector<allocation_case> allocation_cases() {
  std::vector<allocation_case> cases;
  const std::pair<int, int> sizes[] = {{1, 1}, {16, 16}, {17, 17}, {64, 48}, {300, 200}};
  for (const auto& [width, height] : sizes) {
    for (const alpha_kind alpha : {alpha_kind::opaque, alpha_kind::two_level, alpha_kind::ramp_and_holes}) {
      for (const bool lossless : {false, true}) {
        for (const bool onward : {false, true}) {
          const bool memcheck = width == 16 && alpha == alpha_kind::ramp_and_holes;
          cases.push_back({width, height, alpha, lossless, onward, memcheck, build::release});
        }
      }
    }
  }
  std::vector<build> others = {build::shared_webp};
  if (!decode_check_executable().empty()) {
    others.push_back(build::decode_check);
  }
  for (const build tool : others) {
    for (const auto& [width, height] : {std::pair{17, 17}, std::pair{64, 48}}) {
      for (const alpha_kind alpha : {alpha_kind::opaque, alpha_kind::ramp_and_holes}) {
        for (const bool lossless : {false, true}) {
          for (const bool onward : {false, true}) {
            cases.push_back({width, height, alpha, lossless, onward, false, tool});
          }
        }
      }
    }
  }
  // libwebp loses a failure in a 17 x 17 lossy image with many alpha levels;
  // with jemalloc serving every block, the count still sees it.
  for (const build tool : {build::release, build::shared_webp}) {
    cases.push_back({17, 17, alpha_kind::ramp_and_holes, false, false, false, tool, true});
  }
  return cases;
}

class AllocationFailures : public testing::TestWithParam<allocation_case> {};

TEST_P(AllocationFailures, EveryAllocationGivesItsStageStatus) {
  const allocation_case& param = GetParam();
  if (param.memcheck && !have_memcheck()) {
    GTEST_SKIP() << k_no_memcheck;
  }
  const std::string quality = param.lossless ? "100" : "75";
  const std::string tool = param.tool == build::shared_webp    ? RGBA_TO_WEBP_SHARED_WEBP_EXECUTABLE
                           : param.tool == build::decode_check ? decode_check_executable()
                                                               : "";
  const std::string allocator = param.jemalloc ? find_library({"libjemalloc.so.2"}) : "";
  if (param.jemalloc && allocator.empty()) {
    GTEST_SKIP() << "libjemalloc.so.2 not found; install libjemalloc2";
  }
  const tool_inputs in = make_tool_inputs(param.width, param.height, param.alpha);

  const injected_run clean = run_injected(in, quality, "", tool, "", param.memcheck, allocator);
  ASSERT_EQ(check_common(clean), "");
  ASSERT_EQ(clean.run.status, k_exit_ok);
  ASSERT_EQ(check_output(clean.output, in, param.lossless), "");
  ASSERT_EQ(clean.injector.injected, 0) << "the injector did not arm";
  const std::vector<stage> stages = allocation_stages(clean.injector, in.pixels.size());
  ASSERT_EQ(stages.size(), clean.injector.calls.at("alloc"));
  ASSERT_GT(stages.size(), 20U);
  for (const stage at : {stage::pixel_read, stage::encoding, stage::container, stage::attach_or_assembly}) {
    ASSERT_NE(std::find(stages.begin(), stages.end(), at), stages.end())
        << "no allocation in stage " << static_cast<int>(at) << "; the stage boundaries are wrong";
  }

  // N runs from 1 to one past the last allocation, where nothing fails.
  const std::size_t runs = stages.size() + 1;
  std::vector<std::string> failures(runs);
  std::vector<int> statuses(runs);
  run_parallel(runs, [&](std::size_t i) {
    const std::size_t n = i + 1;
    const injected_run result =
        run_injected(in, quality, "alloc:" + std::to_string(n) + (param.onward ? "+" : ""), tool, "",
                     param.memcheck, allocator);
    statuses[i] = result.run.status;
    std::string failure = check_common(result);
    const long want_injected = n > stages.size() ? 0 : 1;
    if (failure.empty() && (param.onward ? (result.injector.injected < want_injected)
                                         : (result.injector.injected != want_injected))) {
      failure = "injected " + std::to_string(result.injector.injected) + " failures, want " +
                std::to_string(want_injected);
    }
    if (failure.empty() && result.run.status == k_exit_ok) {
      // Every file written with status 0 must decode, whatever was failed.
      failure = check_output(result.output, in, param.lossless);
    } else if (failure.empty() && n <= stages.size()) {
      // The failed stage's status; with every later allocation failing too,
      // a stage that absorbed its failures passes it on to a later one.
      const int want = status_of(stages[n - 1]);
      if (param.onward ? result.run.status < want : result.run.status != want) {
        failure = "status " + std::to_string(result.run.status) + ", want " + std::to_string(want);
      } else if (stages[n - 1] == stage::container && !has_event(result, "open " + in.profile_path)) {
        // A container that failed to open is reported with the profile's
        // status only after the profile was read too.
        failure = "the profile was not opened after the container failed";
      }
    } else if (failure.empty()) {
      failure = "status " + std::to_string(result.run.status) + " with nothing made to fail";
    }
    failures[i] = failure;
  });

  std::map<int, int> by_status;
  for (std::size_t i = 0; i < runs; ++i) {
    ++by_status[statuses[i]];
    EXPECT_EQ(failures[i], "") << "allocation " << i + 1 << " of " << stages.size();
  }
  std::ostringstream summary;
  for (const auto& [status, count] : by_status) {
    summary << " status " << status << ": " << count;
  }
  RecordProperty("points", static_cast<int>(stages.size()));
  std::cout << case_name(param) << ": " << stages.size() << " allocations;" << summary.str() << "\n";
  remove_tree(in.dir);
}

INSTANTIATE_TEST_SUITE_P(Sweep, AllocationFailures, testing::ValuesIn(allocation_cases()),
                         [](const testing::TestParamInfo<allocation_case>& each) {
                           return case_name(each.param);
                         });

// Every file call of a run, by function and call number. The reader makes
// open, fstat, two fcntl calls (reading the flags, then clearing O_NONBLOCK)
// and fdopen for each input, the pixel file's first; fopen is the output's
// alone; for fseek, ftell, fread and fclose, 1 is the pixel file's, 2 the
// profile's, 3 the output's.
struct io_case {
  const char* plan;
  int status;
  int injected;                // 0 for the rows one past a function's last call
  bool empty_profile = false;  // the profile file empty, not 37 bytes
};

const io_case k_io_cases[] = {
    {"open:1", k_exit_pixels, 1},
    {"open:2", k_exit_profile, 1},
    {"fstat:1", k_exit_pixels, 1},
    {"fstat:2", k_exit_profile, 1},
    {"fcntl:1", k_exit_pixels, 1},
    {"fcntl:2", k_exit_pixels, 1},
    {"fcntl:3", k_exit_profile, 1},
    {"fcntl:4", k_exit_profile, 1},
    {"fdopen:1", k_exit_pixels, 1},
    {"fdopen:2", k_exit_profile, 1},
    {"fopen:1", k_exit_output, 1},
    {"fseek:1", k_exit_pixels, 1},
    {"fseek:2", k_exit_profile, 1},
    {"ftell:1", k_exit_pixels, 1},
    {"ftell:2", k_exit_profile, 1},
    {"fread:1", k_exit_pixels, 1},
    {"fread:2", k_exit_profile, 1},
    {"fwrite:1", k_exit_output, 1},
    // An empty profile file whose sizing or read fails is a failed read, not
    // an absent profile: no probe byte arriving can tell the two apart.
    {"fseek:2", k_exit_profile, 1, true},
    {"ftell:2", k_exit_profile, 1, true},
    {"fread:2", k_exit_profile, 1, true},
    // A failing close of an input loses nothing: its result is not examined.
    {"fclose:1", k_exit_ok, 1},
    {"fclose:2", k_exit_ok, 1},
    {"fclose:3", k_exit_output, 1},
    // One past each function's last call: nothing fails.
    {"open:3", k_exit_ok, 0},
    {"fstat:3", k_exit_ok, 0},
    {"fcntl:5", k_exit_ok, 0},
    {"fdopen:3", k_exit_ok, 0},
    {"fopen:2", k_exit_ok, 0},
    {"fseek:3", k_exit_ok, 0},
    {"ftell:3", k_exit_ok, 0},
    {"fread:3", k_exit_ok, 0},
    {"fwrite:2", k_exit_ok, 0},
    {"fclose:4", k_exit_ok, 0},
    {"fseek:3", k_exit_ok, 0, true},
};

TEST(IoFailures, EveryCallGivesItsStageStatus) {
  const tool_inputs in = make_tool_inputs(16, 16, alpha_kind::ramp_and_holes);
  tool_inputs no_profile = in;
  no_profile.profile_path = in.dir + "/empty.icc";
  no_profile.profile.clear();
  write_bytes(no_profile.profile_path, no_profile.profile);
  // The release build, and one built with 64-bit file offsets and
  // _FORTIFY_SOURCE, which calls some of these under other names.
  // (An empty path is run_tool's built executable.)
  const std::vector<std::string> tools = {"", RGBA_TO_WEBP_FORTIFIED_EXECUTABLE};
  const std::size_t rows = std::size(k_io_cases);
  std::vector<std::string> failures(rows * tools.size());
  run_parallel(failures.size(), [&](std::size_t i) {
    const io_case& row = k_io_cases[i % rows];
    const tool_inputs& inputs = row.empty_profile ? no_profile : in;
    const injected_run result = run_injected(inputs, "100", row.plan, tools[i / rows]);
    std::string failure = check_common(result);
    if (failure.empty() && result.injector.injected != row.injected) {
      failure =
          "injected " + std::to_string(result.injector.injected) + ", want " + std::to_string(row.injected);
    }
    if (failure.empty() && result.run.status != row.status) {
      failure = "status " + std::to_string(result.run.status) + ", want " + std::to_string(row.status);
    }
    if (failure.empty() && row.status == k_exit_ok) {
      failure = check_output(result.output, inputs, true);
    }
    failures[i] = failure;
  });
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i], "") << k_io_cases[i % rows].plan
                               << (k_io_cases[i % rows].empty_profile ? " with an empty profile" : "")
                               << " in " << (tools[i / rows].empty() ? "the release build" : tools[i / rows]);
  }
  remove_tree(in.dir);
}

TEST(IoFailures, PixelFileChangingSizeBetweenSizeQueryAndRead) {
  // Larger than stdio's 4 KiB buffer: glibc's seek to the end reads the
  // file's last block, so a smaller file would be in memory whole before
  // the size query and a change after it would not show.
  const tool_inputs in = make_tool_inputs(64, 64, alpha_kind::ramp_and_holes);
  // One byte cut off after ftell: the read comes up short.
  const injected_run shrunk = run_injected(in, "100", "ftell:1:shrink");
  EXPECT_EQ(check_common(shrunk), "");
  EXPECT_EQ(shrunk.run.status, k_exit_pixels);
  EXPECT_EQ(read_bytes(in.pixel_path).size(), in.pixels.size() - 1) << "the file did not shrink";

  // One byte appended after ftell: the length queried is what is read.
  write_bytes(in.pixel_path, in.pixels);
  const injected_run grown = run_injected(in, "100", "ftell:1:grow");
  EXPECT_EQ(check_common(grown), "");
  EXPECT_EQ(grown.run.status, k_exit_ok);
  EXPECT_EQ(check_output(grown.output, in, true), "");
  EXPECT_EQ(read_bytes(in.pixel_path).size(), in.pixels.size() + 1) << "the file did not grow";
  remove_tree(in.dir);
}

TEST(IoFailures, UnseekablePixelFiles) {
  tool_inputs in = make_tool_inputs(16, 16, alpha_kind::ramp_and_holes);
  // A FIFO holding the right number of bytes, with both ends held open by
  // this process, so that even a blocking open would not wait: refused by
  // its type all the same.
  const std::string fifo = in.dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int both_ends = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(both_ends, 0);
  ASSERT_EQ(write(both_ends, in.pixels.data(), in.pixels.size()), static_cast<ssize_t>(in.pixels.size()));
  const injected_run from_fifo = run_injected(in, "75", "", "", fifo);
  (void)close(both_ends);
  EXPECT_EQ(check_common(from_fifo), "");
  EXPECT_EQ(from_fifo.run.status, k_exit_pixels);

  // A /proc file, which has no size to seek to.
  const injected_run from_proc = run_injected(in, "75", "", "", "/proc/self/status");
  EXPECT_EQ(check_common(from_proc), "");
  EXPECT_EQ(from_proc.run.status, k_exit_pixels);
  remove_tree(in.dir);
}

// How many calls each function got in a callgrind profile written with
// --compress-strings=no, where every "cfn=NAME" line is followed by one
// "calls=COUNT ..." line.
std::map<std::string, unsigned long> calls_by_function(const std::string& profile) {
  std::map<std::string, unsigned long> calls;
  std::istringstream lines(profile);
  std::string line;
  std::string callee;
  while (std::getline(lines, line)) {
    if (line.rfind("cfn=", 0) == 0) {
      callee = line.substr(4);
    } else if (line.rfind("calls=", 0) == 0 && !callee.empty()) {
      calls[callee] += std::stoul(line.substr(6));
      callee.clear();
    }
  }
  return calls;
}

// The builds that count failed allocations never decode their streams: the
// count sees every lost failure, and a decode would only add its cost to
// every lossless and lossy-alpha run. callgrind counts the calls by name, in
// libwebp linked statically as in its shared library; the encoder's one
// call shows that the names were found.
TEST(CountedBuilds, NeverDecodeTheirStreams) {
  if (!have_memcheck()) {
    GTEST_SKIP() << k_no_memcheck;
  }
  struct decode_case {
    alpha_kind alpha;
    bool lossless;
  };
  const decode_case cases[] = {
      {alpha_kind::opaque, true}, {alpha_kind::ramp_and_holes, true}, {alpha_kind::ramp_and_holes, false}};
  for (const std::string& tool :
       {std::string(built_tool()), std::string(RGBA_TO_WEBP_SHARED_WEBP_EXECUTABLE)}) {
    for (const decode_case& each : cases) {
      const tool_inputs in = make_tool_inputs(64, 48, each.alpha);
      SCOPED_TRACE(tool + (each.lossless ? " lossless" : " lossy") +
                   (each.alpha == alpha_kind::opaque ? " opaque" : " with alpha"));
      const std::string out = in.dir + "/out.webp";
      const std::string profile = in.dir + "/callgrind";
      run_options options;
      options.tool = tool;
      options.prefix = {RGBA_TO_WEBP_VALGRIND,   "--quiet",           "--tool=callgrind",
                        "--compress-strings=no", "--compress-pos=no", "--callgrind-out-file=" + profile};
      const tool_run run = run_tool({std::to_string(in.width), std::to_string(in.height),
                                     each.lossless ? "100" : "75", in.pixel_path, in.profile_path, out},
                                    options);
      EXPECT_TRUE(run.exited);
      EXPECT_EQ(run.status, k_exit_ok) << run.err;
      EXPECT_EQ(check_output(read_bytes(out), in, each.lossless), "");
      const bytes text = read_bytes(profile);
      std::map<std::string, unsigned long> calls = calls_by_function(std::string(text.begin(), text.end()));
      EXPECT_EQ(calls["WebPEncode"], 1U) << "callgrind did not see the encoder by name";
      EXPECT_EQ(calls["WebPDecodeARGB"], 0U);
      remove_tree(in.dir);
    }
  }
}

TEST(Memcheck, OneRunOfEachStatus) {
  if (!have_memcheck()) {
    GTEST_SKIP() << k_no_memcheck;
  }
  const tool_inputs in = make_tool_inputs(16, 16, alpha_kind::ramp_and_holes);
  const injected_run clean = run_injected(in, "75", "");
  const std::vector<stage> stages = allocation_stages(clean.injector, in.pixels.size());
  const std::size_t first_encoding =
      static_cast<std::size_t>(std::find(stages.begin(), stages.end(), stage::encoding) - stages.begin() + 1);
  ASSERT_LE(first_encoding, stages.size());

  struct status_case {
    std::vector<std::string> args;
    std::string plan;
    int status;
  };
  const std::string missing = in.dir + "/missing";
  const std::string out = in.dir + "/out.webp";
  const std::vector<status_case> cases = {
      {{"16", "16", "75", in.pixel_path, in.profile_path, out}, "", k_exit_ok},
      {{"16", "16", "100", in.pixel_path, in.profile_path, out}, "", k_exit_ok},
      {{"16", "16", "101", in.pixel_path, in.profile_path, out}, "", k_exit_usage},
      {{"16", "16", "75", missing, in.profile_path, out}, "", k_exit_pixels},
      {{"16", "16", "75", in.pixel_path, in.profile_path, out},
       "alloc:" + std::to_string(first_encoding),
       k_exit_encoding},
      {{"16", "16", "75", in.pixel_path, missing, out}, "", k_exit_profile},
      {{"16", "16", "75", in.pixel_path, in.profile_path, missing + "/out.webp"}, "", k_exit_output},
  };
  // One case for every status the tool has, so that a new one needs a case.
  std::vector<int> covered;
  for (const status_case& each : cases) {
    if (covered.empty() || covered.back() != each.status) {
      covered.push_back(each.status);
    }
  }
  EXPECT_TRUE(std::equal(covered.begin(), covered.end(), k_exit_statuses.begin(), k_exit_statuses.end()));
  for (const status_case& each : cases) {
    run_options options;
    options.prefix = memcheck_command();
    options.environment = {std::string("LD_PRELOAD=") + RGBA_TO_WEBP_FAULT_INJECTOR,
                           "RGBA_TO_WEBP_FAULT_PLAN=" + each.plan};
    tool_run run = run_tool(each.args, options);
    run.err = without_launcher_preload_warning(run.err);
    // valgrind's complaints go to standard error, which the tool never uses.
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, each.status) << each.args[2] << " " << each.plan << "\n" << run.err;
    EXPECT_EQ(run.err, "");
  }
  remove_tree(in.dir);
}

}  // namespace
