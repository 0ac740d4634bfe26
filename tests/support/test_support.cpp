// SPDX-License-Identifier: BSD-3-Clause
#include "test_support.h"

#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifndef RGBA_TO_WEBP_EXECUTABLE
#error "RGBA_TO_WEBP_EXECUTABLE must name the built tool"
#endif

#ifndef RGBA_TO_WEBP_EMULATOR
#error "RGBA_TO_WEBP_EMULATOR must name the build's emulator, or be empty"
#endif

std::string emulator() { return RGBA_TO_WEBP_EMULATOR; }

std::string not_here(const std::string& path) {
  if (path != "/proc/cpuinfo") {
    return "";
  }
  struct stat status = {};
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Short-circuiting means `st_size` is looked at only after both the open and the fstat
  // succeeded. A failure of either leaves `sized` false and gives "", so the test still runs
  // instead of being skipped.
  const bool sized = descriptor >= 0 && fstat(descriptor, &status) == 0 && status.st_size > 0;
  if (descriptor >= 0) {
    (void)close(descriptor);
  }
  if (!sized) {
    return "";
  }
  return path + " has a size of " + std::to_string(status.st_size) + " bytes here, not the kernel's 0" +
         (emulator().empty() ? "" : " (" + emulator() + " answers it itself)");
}

std::string make_scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The string is mutable because mkdtemp overwrites the six X's
  // in place, which turns `pattern` into the directory's real path.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/rgba_to_webp_test.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, so cleanup cannot end a test, and a
  // tree that is already gone is no error.
  std::filesystem::remove_all(path, ignored);
}

void write_bytes(const std::string& path, const bytes& data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Flushing pushes buffered bytes out before the check. The stream's failure state is sticky, so
  // this one test also catches a failed open or write.
  if (!file.flush()) {
    (void)std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

bytes read_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, the same as an empty file; callers that
  // care use path_exists.
  return bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool path_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

tool_inputs make_tool_inputs(int width, int height, alpha_kind alpha) {
  tool_inputs made;
  made.width = width;
  made.height = height;
  made.dir = make_scratch_dir();
  made.pixel_path = made.dir + "/pixels.rgba";
  made.profile_path = made.dir + "/profile.icc";
  made.pixels = sample_image(width, height, alpha);
  for (int i = 0; i < 37; ++i) {
    // The largest value is 36 * 7 + 1 = 253, so nothing wraps and all 37 bytes differ.
    made.profile.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  }
  write_bytes(made.pixel_path, made.pixels);
  write_bytes(made.profile_path, made.profile);
  return made;
}

std::string find_file(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    glob_t found;
    const int result = glob(pattern.c_str(), 0, nullptr, &found);
    std::string first;
    if (result == 0 && found.gl_pathc > 0) {
      // Copied into a string because globfree releases the path that `gl_pathv` points to.
      first = found.gl_pathv[0];
    }
    globfree(&found);
    if (!first.empty()) {
      return first;
    }
  }
  return "";
}

std::string find_library(const std::vector<std::string>& names) {
  std::vector<std::string> patterns;
  // Name order outranks directory order: names a and b are tried as a in the library directory, a
  // in /usr/lib, then b in each.
  for (const std::string& name : names) {
    patterns.push_back(std::string(RGBA_TO_WEBP_LIBRARY_DIR) + "/" + name);
    patterns.push_back("/usr/lib/" + name);
  }
  return find_file(patterns);
}

namespace {

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

std::string built_tool() { return RGBA_TO_WEBP_EXECUTABLE; }

tool_run run_tool(const std::vector<std::string>& args) { return run_tool(args, run_options{}); }

tool_run run_tool(const std::vector<std::string>& args, const run_options& options) {
  const std::string dir = make_scratch_dir();
  const std::string out_path = dir + "/stdout";
  const std::string err_path = dir + "/stderr";

  // With a prefix, its first word is the program started and the tool becomes one of its
  // arguments. `argv` points into these strings, so `storage` must not change once it is filled.
  std::vector<std::string> storage = options.prefix;
  storage.push_back(options.tool.empty() ? built_tool() : options.tool);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& arg : storage) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  // The caller's environment, less the names `options` sets.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& added : options.environment) {
      // Comparing through the "=" keeps longer names apart: for PATH, five characters are
      // compared, so "PATH=/x" replaces it and "PATHS=1" does not.
      replaced = replaced || added.compare(0, name.size() + 1, name + "=") == 0;
    }
    if (!replaced) {
      environment.push_back(text);
    }
  }
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files, not pipes, so the child can write any amount while the parent merely
  // waits; a full pipe that nobody reads would block both.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (options.descriptor_3 >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.descriptor_3, 3);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  // An ignored signal stays ignored across exec, so the reset has to be requested here, and it
  // takes effect only with the SETSIGDEF flag below.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  tool_run run;
  pid_t pid = 0;
  // posix_spawn does no PATH search, so the first word must be a path. It returns the error number
  // instead of setting errno.
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    (void)std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::abort();
  }
  int wait_status = 0;
  pid_t waited = 0;
  do {
    waited = waitpid(pid, &wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    remove_tree(dir);
    return run;
  }
  run.exited = WIFEXITED(wait_status);
  // Exit codes lie in 0 to 255, so -1 cannot be mistaken for one.
  run.status = run.exited ? WEXITSTATUS(wait_status) : -1;
  run.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  remove_tree(dir);
  return run;
}

namespace {

// Needs four bytes from `at`; callers check that first. Bytes 2C 01 00 00 give 0x12C, or 300.
// Widening before the shift keeps a high top byte out of a signed int's sign bit.
std::uint32_t le32(const bytes& data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8U |
         static_cast<std::uint32_t>(data[at + 2]) << 16U | static_cast<std::uint32_t>(data[at + 3]) << 24U;
}

std::string tag_at(const bytes& data, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(data.data() + at), 4);
}

}  // namespace

std::vector<chunk> webp_chunks(const bytes& file) {
  // The length test comes first so the reads below stay in bounds. A 20-byte file must store 12
  // here.
  if (file.size() < 12 || tag_at(file, 0) != "RIFF" || tag_at(file, 8) != "WEBP" ||
      le32(file, 4) != file.size() - 8) {
    return {};
  }
  std::vector<chunk> chunks;
  std::size_t at = 12;
  while (at < file.size()) {
    // `at` never passes the end, so this subtraction cannot wrap.
    if (file.size() - at < 8) {
      return {};
    }
    const chunk next{tag_at(file, at), le32(file, at + 4), at + 8};
    // A 37-byte payload takes 38 bytes, a 36-byte one stays at 36.
    const std::size_t padded = next.size + (next.size & 1U);
    // The padding byte is read only once the payload and its padding are known to fit.
    if (file.size() - next.payload < padded || (padded != next.size && file[next.payload + next.size] != 0)) {
      return {};
    }
    chunks.push_back(next);
    // Each step moves at least the 8 header bytes, so even empty chunks cannot stall the loop.
    at = next.payload + padded;
  }
  return chunks;
}

// A malformed file and a bare 12-byte header both give an empty list.
std::vector<std::string> chunk_tags(const bytes& file) {
  std::vector<std::string> tags;
  for (const chunk& each : webp_chunks(file)) {
    tags.push_back(each.tag);
  }
  return tags;
}
