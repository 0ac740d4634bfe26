// SPDX-License-Identifier: BSD-3-Clause
// Helpers shared by the tests: scratch directories, files, running the tool
// as a process, sample images and a walk over a WebP file's chunks.
#ifndef RGBA_TO_WEBP_TESTS_TEST_SUPPORT_H
#define RGBA_TO_WEBP_TESTS_TEST_SUPPORT_H

#include "sample_image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

// The emulator this build runs its programs with (qemu-user, as the build
// was configured), or empty when they run natively. Some facts cannot hold
// under user-mode emulation, such as strace's view of the tool's threads:
// the tests of those skip there.
std::string emulator();

// Why a test of `path` cannot hold where it runs (empty: it can), as seen
// from this process: qemu-user answers /proc/cpuinfo itself for some
// targets, from a regular file that has a size, where the kernel's reports a
// size of 0.
std::string not_here(const std::string& path);

// A fresh, empty directory under the system's temporary directory.
std::string make_scratch_dir();
void remove_tree(const std::string& path);

void write_bytes(const std::string& path, const bytes& data);
bytes read_bytes(const std::string& path);
bool path_exists(const std::string& path);

// The files of one run of the tool: a `width` x `height` sample image and a
// 37-byte (odd-length) profile, in a fresh scratch directory `dir` that the
// caller removes.
struct tool_inputs {
  int width = 0;
  int height = 0;
  std::string dir;
  std::string pixel_path;
  std::string profile_path;
  bytes pixels;
  bytes profile;
};
tool_inputs make_tool_inputs(int width, int height, alpha_kind alpha);

// The first file matching one of the glob `patterns`, or "".
std::string find_file(const std::vector<std::string>& patterns);

// A shared library of the target's: the first file matching one of the name
// patterns `names` in the target's library directory or in /usr/lib, or "".
std::string find_library(const std::vector<std::string>& names);

struct tool_run {
  bool exited = false;  // false: killed by a signal (see `signal`)
  int status = -1;
  int signal = 0;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// How run_tool starts the tool.
struct run_options {
  std::string tool;                      // the program; empty: the built rgba_to_webp
  std::vector<std::string> prefix;       // a command that runs the tool, e.g. valgrind
  std::vector<std::string> environment;  // NAME=value entries added to the environment
  int descriptor_3 = -1;                 // when >= 0, given to the tool as descriptor 3
};

// The path of the built rgba_to_webp.
std::string built_tool();

// Runs the built rgba_to_webp with `args` (program name excluded), standard
// input from /dev/null, and waits for it. When the child cannot be waited
// for (SIGCHLD ignored, say), returns with `exited` false and `signal` 0. SIGPIPE and SIGXFSZ start at their
// default action whatever the caller's are.
tool_run run_tool(const std::vector<std::string>& args);
tool_run run_tool(const std::vector<std::string>& args, const run_options& options);

struct chunk {
  std::string tag;
  std::uint32_t size = 0;
  std::size_t payload = 0;  // offset of the payload in the file
};

// The top-level chunks of a RIFF/WebP file in order. Empty unless the file
// is well-formed: "RIFF", its length minus 8, "WEBP", then chunks that fill
// it exactly, each odd-length payload followed by one zero byte.
std::vector<chunk> webp_chunks(const bytes& file);
std::vector<std::string> chunk_tags(const bytes& file);

#endif
