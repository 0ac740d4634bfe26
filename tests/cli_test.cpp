// SPDX-License-Identifier: BSD-3-Clause
//
// The command line as a caller sees it: the tool runs as its own process and
// each case checks the exit status, the silence of both output streams, and
// what happened to the files it was given.

#include "exit_status.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/decode.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Placeholders in a case's arguments, replaced by paths in a scratch
// directory:
//   @rgba:WxH   a sample image of W x H pixels as raw RGBA
//   @bytes:N    a file of N bytes
//   @sparse:N   a file of N bytes, all of them a hole (no disk space)
//   @empty      an empty file
//   @icc        a 3-byte profile, "abc"
//   @dir        an existing directory
//   @fifo       a FIFO that nothing writes to
//   @socket     a Unix socket
//   @missing    a path where nothing exists
//   @out        the output path; each case runs once with a file already
//               there and once without one
//   @nodir      an output path inside a directory that does not exist
struct cli_case {
  const char* name;
  std::vector<std::string> args;
  int status;
};

const std::vector<cli_case>& cli_cases() {
  static const std::vector<cli_case> cases = {
      // Argument count.
      {"no arguments", {}, k_exit_usage},
      {"five arguments", {"1", "1", "50", "@rgba:1x1", "@icc"}, k_exit_usage},
      {"seven arguments", {"1", "1", "50", "@rgba:1x1", "@icc", "@out", "extra"}, k_exit_usage},
      // Width and height.
      {"width 0", {"0", "1", "50", "@bytes:0", "@icc", "@out"}, k_exit_usage},
      {"width 16384", {"16384", "1", "50", "@bytes:65536", "@icc", "@out"}, k_exit_usage},
      {"width -5", {"-5", "1", "50", "@rgba:1x1", "@icc", "@out"}, k_exit_usage},
      {"width with letters", {"12abc", "1", "50", "@rgba:12x1", "@icc", "@out"}, k_exit_usage},
      {"width with trailing space", {"12 ", "1", "50", "@rgba:12x1", "@icc", "@out"}, k_exit_usage},
      {"width empty", {"", "1", "50", "@rgba:1x1", "@icc", "@out"}, k_exit_usage},
      {"width hexadecimal", {"0x10", "1", "50", "@rgba:16x1", "@icc", "@out"}, k_exit_usage},
      {"width exponent", {"1e1", "1", "50", "@rgba:10x1", "@icc", "@out"}, k_exit_usage},
      {"width beyond long", {"99999999999999999999", "1", "50", "@rgba:1x1", "@icc", "@out"}, k_exit_usage},
      {"height 0", {"1", "0", "50", "@bytes:0", "@icc", "@out"}, k_exit_usage},
      {"height 16384", {"1", "16384", "50", "@bytes:65536", "@icc", "@out"}, k_exit_usage},
      {"height with letters", {"1", "12abc", "50", "@rgba:1x12", "@icc", "@out"}, k_exit_usage},
      {"width leading space", {" 12", "1", "50", "@rgba:12x1", "@icc", "@out"}, k_exit_ok},
      {"width leading tab", {"\t12", "1", "50", "@rgba:12x1", "@icc", "@out"}, k_exit_ok},
      {"width leading plus", {"+12", "1", "50", "@rgba:12x1", "@icc", "@out"}, k_exit_ok},
      {"width 16383", {"16383", "1", "50", "@rgba:16383x1", "@icc", "@out"}, k_exit_ok},
      {"height 16383", {"1", "16383", "50", "@rgba:1x16383", "@icc", "@out"}, k_exit_ok},
      // Quality.
      {"quality 100", {"2", "2", "100", "@rgba:2x2", "@icc", "@out"}, k_exit_ok},
      {"quality 1e2", {"2", "2", "1e2", "@rgba:2x2", "@icc", "@out"}, k_exit_ok},
      {"quality 0", {"2", "2", "0", "@rgba:2x2", "@icc", "@out"}, k_exit_ok},
      {"quality -0", {"2", "2", "-0", "@rgba:2x2", "@icc", "@out"}, k_exit_ok},
      {"quality hexadecimal", {"2", "2", "0x1p6", "@rgba:2x2", "@icc", "@out"}, k_exit_ok},
      {"quality leading space", {"2", "2", " 50", "@rgba:2x2", "@icc", "@out"}, k_exit_ok},
      {"quality just above 100", {"2", "2", "100.0000001", "@rgba:2x2", "@icc", "@out"}, k_exit_usage},
      {"quality -1", {"2", "2", "-1", "@rgba:2x2", "@icc", "@out"}, k_exit_usage},
      {"quality nan", {"2", "2", "nan", "@rgba:2x2", "@icc", "@out"}, k_exit_usage},
      {"quality inf", {"2", "2", "inf", "@rgba:2x2", "@icc", "@out"}, k_exit_usage},
      {"quality with percent", {"2", "2", "50%", "@rgba:2x2", "@icc", "@out"}, k_exit_usage},
      {"quality trailing space", {"2", "2", "50 ", "@rgba:2x2", "@icc", "@out"}, k_exit_usage},
      {"quality empty", {"2", "2", "", "@rgba:2x2", "@icc", "@out"}, k_exit_usage},
      {"quality blank", {"2", "2", "  ", "@rgba:2x2", "@icc", "@out"}, k_exit_usage},
      {"quality sign only", {"2", "2", "-", "@rgba:2x2", "@icc", "@out"}, k_exit_usage},
      // Arguments are checked before any file.
      {"bad quality, missing files", {"2", "2", "x", "@missing", "@missing", "@out"}, k_exit_usage},
      // Pixel file.
      {"pixel file 3 bytes for 1x1", {"1", "1", "50", "@bytes:3", "@icc", "@out"}, k_exit_pixels},
      {"pixel file 5 bytes for 1x1", {"1", "1", "50", "@bytes:5", "@icc", "@out"}, k_exit_pixels},
      {"pixel file empty", {"1", "1", "50", "@empty", "@icc", "@out"}, k_exit_pixels},
      {"pixel file missing", {"1", "1", "50", "@missing", "@icc", "@out"}, k_exit_pixels},
      {"pixel file is a directory", {"1", "1", "50", "@dir", "@icc", "@out"}, k_exit_pixels},
      {"pixel and profile missing", {"1", "1", "50", "@missing", "@missing", "@out"}, k_exit_pixels},
      {"pixel file 1x1", {"1", "1", "50", "@rgba:1x1", "@icc", "@out"}, k_exit_ok},
      // A length that wraps to 4 in 32 bits: refused, not read as 4 bytes.
      {"pixel file 4 GiB + 4 bytes for 1x1",
       {"1", "1", "50", "@sparse:4294967300", "@icc", "@out"},
       k_exit_pixels},
      // Directories on /proc and /sys seek to a size of 0, then fail the read.
      {"pixel file /proc", {"1", "1", "50", "/proc", "@icc", "@out"}, k_exit_pixels},
      {"pixel file /sys/kernel", {"1", "1", "50", "/sys/kernel", "@icc", "@out"}, k_exit_pixels},
      // FIFOs and sockets fail at once, without waiting for a writer (each
      // run is under a time limit, and nothing writes to the FIFO).
      {"pixel file is a FIFO", {"1", "1", "50", "@fifo", "@icc", "@out"}, k_exit_pixels},
      {"pixel file is a socket", {"1", "1", "50", "@socket", "@icc", "@out"}, k_exit_pixels},
      // Profile file.
      {"profile missing", {"1", "1", "50", "@rgba:1x1", "@missing", "@out"}, k_exit_profile},
      {"profile missing, lossless", {"1", "1", "100", "@rgba:1x1", "@missing", "@out"}, k_exit_profile},
      {"profile is a directory", {"1", "1", "50", "@rgba:1x1", "@dir", "@out"}, k_exit_profile},
      {"profile empty", {"1", "1", "50", "@rgba:1x1", "@empty", "@out"}, k_exit_ok},
      // A length that wraps to 3 in 32 bits: refused, not read as 3 bytes.
      {"profile 4 GiB + 3 bytes",
       {"1", "1", "50", "@rgba:1x1", "@sparse:4294967299", "@out"},
       k_exit_profile},
      {"profile is a FIFO", {"1", "1", "50", "@rgba:1x1", "@fifo", "@out"}, k_exit_profile},
      {"profile is a socket", {"1", "1", "50", "@rgba:1x1", "@socket", "@out"}, k_exit_profile},
      // Files that seek to a size of 0 but have bytes to read.
      {"profile /proc/cpuinfo", {"1", "1", "50", "@rgba:1x1", "/proc/cpuinfo", "@out"}, k_exit_profile},
      {"profile /proc/self/status",
       {"1", "1", "50", "@rgba:1x1", "/proc/self/status", "@out"},
       k_exit_profile},
      {"profile /dev/zero", {"1", "1", "50", "@rgba:1x1", "/dev/zero", "@out"}, k_exit_profile},
      {"profile /dev/urandom", {"1", "1", "50", "@rgba:1x1", "/dev/urandom", "@out"}, k_exit_profile},
      {"profile /dev/null", {"1", "1", "50", "@rgba:1x1", "/dev/null", "@out"}, k_exit_ok},
      {"profile /proc", {"1", "1", "50", "@rgba:1x1", "/proc", "@out"}, k_exit_profile},
      {"profile /proc/self/fd", {"1", "1", "50", "@rgba:1x1", "/proc/self/fd", "@out"}, k_exit_profile},
      {"profile /sys/kernel", {"1", "1", "50", "@rgba:1x1", "/sys/kernel", "@out"}, k_exit_profile},
      // Output.
      {"output directory missing", {"1", "1", "50", "@rgba:1x1", "@icc", "@nodir"}, k_exit_output},
      {"output is a directory", {"1", "1", "50", "@rgba:1x1", "@icc", "@dir"}, k_exit_output},
  };
  return cases;
}

// Records the names of the files opened in one directory.
struct open_watch {
  int fd = -1;
};

open_watch watch_opens(const std::string& dir) {
  open_watch watch{inotify_init1(IN_NONBLOCK)};
  if (watch.fd < 0 || inotify_add_watch(watch.fd, dir.c_str(), IN_OPEN) < 0) {
    std::abort();
  }
  return watch;
}

std::set<std::string> opened_names(const open_watch& watch) {
  std::set<std::string> names;
  alignas(inotify_event) char buffer[4096];
  ssize_t got = 0;
  while ((got = read(watch.fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) {
        names.insert(event->name);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch.fd);
  return names;
}

std::string file_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Binds a Unix socket at `path`; the file stays when the socket is closed.
void make_socket(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::abort();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::abort();
  }
  (void)close(listener);
}

// Runs under timeout(1), so that a tool that blocks fails the case instead
// of hanging the suite.
run_options with_time_limit() {
  run_options options;
  options.prefix = {"/usr/bin/timeout", "-s", "KILL", "60"};
  return options;
}

class CommandLine : public ::testing::TestWithParam<cli_case> {
 protected:
  void SetUp() override { dir_ = make_scratch_dir(); }
  void TearDown() override { remove_tree(dir_); }

  // Makes the files a case names and returns its arguments with paths in
  // place of the placeholders. `inputs` receives the input paths.
  std::vector<std::string> materialise(const std::vector<std::string>& args,
                                       std::vector<std::string>* inputs) {
    std::vector<std::string> real;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      const std::string path = dir_ + "/arg" + std::to_string(i);
      if (arg.rfind("@rgba:", 0) == 0) {
        const int width = static_cast<int>(std::strtol(arg.c_str() + 6, nullptr, 10));
        const int height = static_cast<int>(std::strtol(arg.c_str() + arg.find('x') + 1, nullptr, 10));
        write_bytes(path, sample_image(width, height, alpha_kind::ramp_and_holes));
      } else if (arg.rfind("@bytes:", 0) == 0) {
        write_bytes(path, bytes(std::strtoul(arg.c_str() + 7, nullptr, 10), 7));
      } else if (arg.rfind("@sparse:", 0) == 0) {
        write_bytes(path, {});
        if (truncate(path.c_str(), static_cast<off_t>(std::strtoull(arg.c_str() + 8, nullptr, 10))) != 0) {
          std::abort();
        }
      } else if (arg == "@empty") {
        write_bytes(path, {});
      } else if (arg == "@icc") {
        write_bytes(path, {'a', 'b', 'c'});
      } else if (arg == "@dir") {
        mkdir(path.c_str(), 0700);
      } else if (arg == "@fifo") {
        if (mkfifo(path.c_str(), 0600) != 0) {
          std::abort();
        }
      } else if (arg == "@socket") {
        make_socket(path);
      } else if (arg == "@missing") {
      } else if (arg == "@out") {
        real.push_back(output_);
        continue;
      } else if (arg == "@nodir") {
        real.push_back(dir_ + "/absent/out.webp");
        continue;
      } else {
        real.push_back(arg);
        continue;
      }
      real.push_back(path);
      inputs->push_back(path);
    }
    return real;
  }

  std::string dir_;
  std::string output_;
};

TEST_P(CommandLine, ExitStatusAndFiles) {
  const cli_case& c = GetParam();
  for (const std::string& arg : c.args) {
    if (!not_here(arg).empty()) {
      GTEST_SKIP() << not_here(arg);
    }
  }
  for (const bool output_exists : {true, false}) {
    SCOPED_TRACE(output_exists ? "output file already there" : "no output file before");
    remove_tree(dir_);
    dir_ = make_scratch_dir();
    output_ = dir_ + "/out.webp";
    std::vector<std::string> inputs;
    const std::vector<std::string> args = materialise(c.args, &inputs);
    const bytes before = {'k', 'e', 'e', 'p'};
    if (output_exists) {
      write_bytes(output_, before);
    }

    const open_watch watch = watch_opens(dir_);
    const tool_run run = run_tool(args, with_time_limit());
    const std::set<std::string> opened = opened_names(watch);

    ASSERT_TRUE(run.exited) << "killed by signal " << run.signal;
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    if (c.status == k_exit_ok) {
      int width = 0;
      int height = 0;
      const bytes written = read_bytes(output_);
      EXPECT_NE(WebPGetInfo(written.data(), written.size(), &width, &height), 0);
      EXPECT_EQ(width, std::strtol(args[0].c_str(), nullptr, 10));
      EXPECT_EQ(height, std::strtol(args[1].c_str(), nullptr, 10));
      continue;
    }
    // No failure here comes after the output was opened, so the output
    // path must not even have been opened.
    EXPECT_EQ(opened.count(file_name(output_)), 0U);
    if (output_exists) {
      EXPECT_EQ(read_bytes(output_), before);
    } else {
      EXPECT_FALSE(path_exists(output_));
    }
    EXPECT_FALSE(path_exists(dir_ + "/absent"));
    if (c.status == k_exit_usage) {
      for (const std::string& input : inputs) {
        EXPECT_EQ(opened.count(file_name(input)), 0U) << input << " was opened";
      }
    }
  }
}

void PrintTo(const cli_case& c, std::ostream* os) { *os << '"' << c.name << '"'; }

std::string case_name(const ::testing::TestParamInfo<cli_case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    name += std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(cli_cases()), case_name);

// Failures of the output itself, made for real.
class OutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir();
    pixels_ = dir_ + "/in.rgba";
    profile_ = dir_ + "/in.icc";
    write_bytes(pixels_, sample_image(16, 16, alpha_kind::ramp_and_holes));
    write_bytes(profile_, {'a', 'b', 'c'});
  }
  void TearDown() override { remove_tree(dir_); }

  std::string dir_;
  std::string pixels_;
  std::string profile_;
};

TEST_F(OutputFile, DeviceFullFailsAtTheWrite) {
  // Small and large files alike: the stream is unbuffered, so nothing waits
  // for the close.
  for (const std::size_t profile_size : {std::size_t{3}, std::size_t{256} * 1024}) {
    SCOPED_TRACE(profile_size);
    write_bytes(profile_, bytes(profile_size, 0x5a));
    const tool_run run = run_tool({"16", "16", "50", pixels_, profile_, "/dev/full"});
    ASSERT_TRUE(run.exited) << "killed by signal " << run.signal;
    EXPECT_EQ(run.status, k_exit_output);
    EXPECT_EQ(run.out + run.err, "");
  }
}

// Both write failures raise a signal whose default action kills the process;
// the tool must end with status 6 instead. run_tool starts it with both
// signals at their default action.
TEST_F(OutputFile, ClosedPipeAndFileSizeLimitGiveStatus6) {
  // Larger than the stream's buffer and the 512-byte limit below.
  write_bytes(profile_, bytes(std::size_t{64} * 1024, 0x5a));

  // A pipe whose read end is closed, reached through /dev/fd.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  (void)close(ends[0]);
  run_options to_pipe;
  to_pipe.descriptor_3 = ends[1];
  const tool_run piped = run_tool({"16", "16", "50", pixels_, profile_, "/dev/fd/3"}, to_pipe);
  (void)close(ends[1]);
  EXPECT_TRUE(piped.exited) << "killed by signal " << piped.signal;
  EXPECT_EQ(piped.status, k_exit_output);
  EXPECT_EQ(piped.out + piped.err, "");

  // A file-size limit of one 512-byte block, set by the shell that starts it.
  run_options limited;
  limited.prefix = {"/bin/sh", "-c", R"(ulimit -f 1 && exec "$0" "$@")"};
  const std::string output = dir_ + "/limited.webp";
  const tool_run capped = run_tool({"16", "16", "50", pixels_, profile_, output}, limited);
  EXPECT_TRUE(capped.exited) << "killed by signal " << capped.signal;
  EXPECT_EQ(capped.status, k_exit_output);
  // In a coverage build the limit stops gcov's runtime too, which says so.
  std::string err;
  std::istringstream lines(capped.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("libgcov profiling error:", 0) != 0) {
      err += line + "\n";
    }
  }
  EXPECT_EQ(capped.out + err, "");
  EXPECT_EQ(read_bytes(output).size(), 512U);
}

// The whole file goes to the system in one write call, which leaves another
// run writing the same path no moment to interleave its bytes; and the
// encoder starts no thread (no clone call at all, since the tool starts no
// process either).
TEST_F(OutputFile, GoesOutInOneWriteCallFromOneThread) {
  if (!emulator().empty()) {
    GTEST_SKIP() << "under " << emulator()
                 << ", strace sees the emulator's threads and writes, not the tool's";
  }
  // Well past a stdio buffer's 4 KiB, lossy and lossless.
  write_bytes(profile_, bytes(std::size_t{20000}, 0x5a));
  for (const char* quality : {"50", "100"}) {
    SCOPED_TRACE(quality);
    const std::string output = dir_ + "/out.webp";
    const std::string trace = dir_ + "/trace";
    run_options traced;
    // -y names each descriptor's file, so that writes of anything else (a
    // coverage build's runtime writes its counts at exit) are told apart.
    traced.prefix = {
        "/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=write,writev,pwrite64,clone,clone3", "-o", trace};
    // LeakSanitizer cannot work under ptrace; the other tests check leaks.
    traced.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    const tool_run run = run_tool({"16", "16", quality, pixels_, profile_, output}, traced);
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(run.status, k_exit_ok) << run.err;
    const std::size_t size = read_bytes(output).size();
    ASSERT_GT(size, std::size_t{20000});
    const bytes log = read_bytes(trace);
    std::vector<std::string> writes;
    std::vector<std::string> clones;
    std::istringstream lines(std::string(log.begin(), log.end()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("write") != std::string::npos && line.find("<" + output + ">") != std::string::npos) {
        writes.push_back(line);
      }
      if (line.find(" clone(") != std::string::npos || line.find(" clone3(") != std::string::npos) {
        clones.push_back(line);
      }
    }
    EXPECT_EQ(clones.size(), 0U) << std::string(log.begin(), log.end());
    ASSERT_EQ(writes.size(), 1U) << std::string(log.begin(), log.end());
    EXPECT_NE(writes[0].find(") = " + std::to_string(size)), std::string::npos) << writes[0];
  }
}

TEST_F(OutputFile, MayReplaceEitherInput) {
  const std::string reference = dir_ + "/reference.webp";
  ASSERT_EQ(run_tool({"16", "16", "100", pixels_, profile_, reference}).status, k_exit_ok);
  const bytes expected = read_bytes(reference);
  ASSERT_FALSE(expected.empty());

  const bytes original_pixels = read_bytes(pixels_);
  for (const std::string* replaced : {&pixels_, &profile_}) {
    SCOPED_TRACE(*replaced);
    write_bytes(pixels_, original_pixels);
    write_bytes(profile_, {'a', 'b', 'c'});
    const tool_run run = run_tool({"16", "16", "100", pixels_, profile_, *replaced});
    EXPECT_EQ(run.status, k_exit_ok);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(read_bytes(*replaced), expected);
  }
}

// An input path that something else keeps swapping between a regular file
// and a FIFO, as renames in a shared directory would. Whichever the path is
// when the tool opens it, the run must end at once: with success, or with
// the input's status for a FIFO. Each run has a time limit; the loop stops
// after a number of runs or seconds, whichever comes first.
TEST(SwappedInput, NoRunWaitsForAFifo) {
  const std::string dir = make_scratch_dir();
  const std::string regular_pixels = dir + "/regular.rgba";
  const std::string regular_profile = dir + "/regular.icc";
  const std::string fifo = dir + "/fifo";
  const std::string swapped = dir + "/swapped";
  const std::string staged = dir + "/staged";
  write_bytes(regular_pixels, sample_image(64, 48, alpha_kind::opaque));
  write_bytes(regular_profile, {'a', 'b', 'c'});
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  run_options limited;
  limited.prefix = {"/usr/bin/timeout", "-s", "KILL", "10"};

  struct swap_case {
    const char* input;
    std::size_t argument;
    const std::string* regular;
    int refused;  // the status for a FIFO
  };
  for (const swap_case& each : {swap_case{"pixels", 3, &regular_pixels, k_exit_pixels},
                                swap_case{"profile", 4, &regular_profile, k_exit_profile}}) {
    SCOPED_TRACE(each.input);
    ASSERT_EQ(link(each.regular->c_str(), swapped.c_str()), 0);
    std::atomic<bool> stop{false};
    // Each swap links the other file at a staging name and renames it over
    // the input path, which always exists.
    std::thread swapper([&] {
      for (bool to_fifo = true; !stop; to_fifo = !to_fifo) {
        (void)unlink(staged.c_str());
        if (link(to_fifo ? fifo.c_str() : each.regular->c_str(), staged.c_str()) == 0) {
          (void)rename(staged.c_str(), swapped.c_str());
        }
      }
    });
    std::vector<std::string> args = {"64", "48", "75", regular_pixels, regular_profile, dir + "/out.webp"};
    args[each.argument] = swapped;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::map<int, int> statuses;
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
      const tool_run run = run_tool(args, limited);
      ++statuses[run.status];
      if (!run.exited || (run.status != k_exit_ok && run.status != each.refused)) {
        ADD_FAILURE() << "run " << i << (run.exited ? ": status " : ": killed by signal ")
                      << (run.exited ? run.status : run.signal) << " (9: by the time limit)";
        break;
      }
    }
    stop = true;
    swapper.join();
    (void)unlink(staged.c_str());
    (void)unlink(swapped.c_str());
    for (const auto& [status, count] : statuses) {
      std::cout << each.input << ": status " << status << ": " << count << " runs\n";
    }
  }
  remove_tree(dir);
}

// A field of /proc/PID/status in KiB ("VmSize", "VmPeak"), or -1.
long status_kib(pid_t pid, const std::string& field) {
  const bytes text = read_bytes("/proc/" + std::to_string(pid) + "/status");
  std::istringstream lines(std::string(text.begin(), text.end()));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RGBA_TO_WEBP_TOOL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RGBA_TO_WEBP_TOOL_SANITIZED 1
#endif

// What the tool holds while it writes: with a 256 MiB profile, the output
// goes to a FIFO whose reader stops reading once the pipe is full, and the
// tool's address space is read while it waits in the write. Each buffer is
// released as soon as its stage is over (the profile once attached, the
// container and the stream once the file is assembled), so only the file
// itself is held then, and the largest the process ever grew is two copies
// of the profile (the container's and the assembled file's). A buffer kept
// longer shows as another copy.
TEST(ReleaseOrder, OnlyTheAssembledFileIsHeldDuringTheWrite) {
#if defined(RGBA_TO_WEBP_TOOL_SANITIZED)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory";
#endif
  if (!emulator().empty()) {
    GTEST_SKIP() << "under " << emulator() << ", /proc shows the emulator's address space, not the tool's";
  }
  const long profile_kib = 256L * 1024L;
  const std::string dir = make_scratch_dir();
  const std::string pixels = dir + "/pixels.rgba";
  const std::string profile = dir + "/profile.icc";
  const std::string fifo = dir + "/out.fifo";
  write_bytes(pixels, sample_image(16, 16, alpha_kind::ramp_and_holes));
  // Sparse: no disk is used, and the tool reads zeros.
  write_bytes(profile, {});
  ASSERT_EQ(truncate(profile.c_str(), profile_kib * 1024L), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader end first, without waiting for a writer, so the tool's open
  // goes through and its one write blocks once the pipe is full.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  for (const char* quality : {"75", "100"}) {
    SCOPED_TRACE(std::string("quality ") + quality);
    std::vector<std::string> storage = {built_tool(), "16", "16", quality, pixels, profile, fifo};
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& arg : storage) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    // Wait (up to a minute) until the pipe is full: the tool is then inside
    // its write with bytes still to go.
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    int queued = 0;
    for (int tries = 0; tries < 6000 && queued < capacity; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
    }
    ASSERT_EQ(queued, capacity) << "the tool never filled the pipe";
    const long held = status_kib(pid, "VmSize");
    const long peak = status_kib(pid, "VmPeak");

    // Drain the pipe, waiting for bytes now, until the tool closes its end.
    ASSERT_EQ(fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK), 0);
    std::vector<char> chunk(1 << 20);
    long long received = 0;
    for (ssize_t got = read(reader, chunk.data(), chunk.size()); got > 0;
         got = read(reader, chunk.data(), chunk.size())) {
      received += got;
    }
    ASSERT_EQ(fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK), 0);
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    std::cout << "quality " << quality << ": " << held << " KiB mapped during the write, " << peak
              << " KiB at the peak\n";
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == k_exit_ok);
    EXPECT_GT(received, profile_kib * 1024L);
    // Half a profile of slack over one copy, and over two at the peak: a
    // buffer kept past its stage adds a whole copy.
    EXPECT_LT(held, profile_kib + profile_kib / 2) << "KiB mapped during the write";
    EXPECT_LT(peak, 2 * profile_kib + profile_kib / 2) << "KiB at the peak";
  }
  (void)close(reader);
  remove_tree(dir);
}

// run_tool must come back when there is no child to wait for: with SIGCHLD
// ignored, the child is reaped at once and waitpid fails with ECHILD.
TEST(RunTool, ReturnsWhenTheChildCannotBeWaitedFor) {
  const auto previous = std::signal(SIGCHLD, SIG_IGN);
  const tool_run run = run_tool({});
  (void)std::signal(SIGCHLD, previous);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.signal, 0);
}

}  // namespace
