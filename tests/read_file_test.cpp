// SPDX-License-Identifier: BSD-3-Clause
//
// The whole-file reader, called in-process.

#include "read_file.h"
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// This test binary is linked with --wrap=malloc, so every malloc call in it,
// the reader's included, comes here first: the largest request is seen, and
// requests of `refused_from` bytes or more fail.
namespace {
std::size_t largest_malloc = 0;              // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
std::size_t refused_from = ~std::size_t{0};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void* __real_malloc(std::size_t size);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void* __wrap_malloc(std::size_t size) {
  largest_malloc = size > largest_malloc ? size : largest_malloc;
  return size >= refused_from ? nullptr : __real_malloc(size);
}

namespace {

using block = std::unique_ptr<std::uint8_t, void (*)(void*)>;

// This process's open descriptors, from /proc/self/fd, leaving out the one
// that lists them.
std::vector<std::string> open_descriptors() {
  std::vector<std::string> open;
  DIR* const listing = opendir("/proc/self/fd");
  if (listing == nullptr) {
    return open;
  }
  const std::string own = std::to_string(dirfd(listing));
  for (const dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != own) {
      open.push_back(name);
    }
  }
  (void)closedir(listing);
  std::sort(open.begin(), open.end());
  return open;
}

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_scratch_dir(); }
  void TearDown() override { remove_tree(dir_); }

  // Reads `path`, with `*size` holding `kUntouched` beforehand.
  static block read(const std::string& path, std::size_t* size) {
    *size = kUntouched;
    return block(read_file(path.c_str(), size), &std::free);
  }

  // Expects the read of `path` to fail, leave the length alone and close
  // whatever it opened.
  static void expect_refused(const std::string& path) {
    SCOPED_TRACE(path);
    const std::vector<std::string> before = open_descriptors();
    ASSERT_FALSE(before.empty()) << "no /proc/self/fd";
    std::size_t size = 0;
    EXPECT_FALSE(read(path, &size));
    EXPECT_EQ(size, kUntouched);
    EXPECT_EQ(open_descriptors(), before) << "a descriptor left open";
  }

  static constexpr std::size_t kUntouched = 0xC0FFEE;
  std::string dir_;
};

TEST_F(ReadFile, ReadsEveryByte) {
  const bytes content = sample_image(33, 7, alpha_kind::ramp_and_holes);
  write_bytes(dir_ + "/f", content);
  std::size_t size = 0;
  const block got = read(dir_ + "/f", &size);
  ASSERT_TRUE(got);
  ASSERT_EQ(size, content.size());
  EXPECT_EQ(bytes(got.get(), got.get() + size), content);
}

TEST_F(ReadFile, EmptyFileIsABlockOfLengthZero) {
  write_bytes(dir_ + "/empty", {});
  std::size_t size = 0;
  const block got = read(dir_ + "/empty", &size);
  EXPECT_TRUE(got);
  EXPECT_EQ(size, 0U);
}

TEST_F(ReadFile, FailuresAreNullAndLeaveTheLengthAlone) {
  const std::string unreadable = dir_ + "/unreadable";
  write_bytes(unreadable, {1, 2, 3});
  chmod(unreadable.c_str(), 0);
  const bool root = geteuid() == 0;  // root reads it regardless of its mode

  for (const std::string& path : {dir_ + "/missing", dir_, unreadable}) {
    if (path == unreadable && root) {
      continue;
    }
    expect_refused(path);
  }
}

TEST_F(ReadFile, RefusesAFileOverTheLimitWithoutAllocatingIt) {
  const std::string sparse = dir_ + "/sparse";
  write_bytes(sparse, {});
  ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(k_read_file_limit) + 1), 0);

  std::size_t size = 0;
  largest_malloc = 0;
  EXPECT_FALSE(read(sparse, &size));
  EXPECT_EQ(size, kUntouched);
  EXPECT_LT(largest_malloc, k_read_file_limit);
}

TEST_F(ReadFile, AFileOfExactlyTheLimitReachesTheAllocation) {
  const std::string sparse = dir_ + "/sparse";
  write_bytes(sparse, {});
  ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(k_read_file_limit)), 0);

  // The allocation is refused here, so the test needs no gigabyte of memory.
  std::size_t size = 0;
  largest_malloc = 0;
  refused_from = k_read_file_limit;
  EXPECT_FALSE(read(sparse, &size));
  refused_from = ~std::size_t{0};
  EXPECT_EQ(size, kUntouched);
  EXPECT_EQ(largest_malloc, k_read_file_limit);
}

TEST_F(ReadFile, DevicesAndProcFilesThatSizeAsEmptyButAreNot) {
  std::string skipped;
  for (const char* path : {"/proc/cpuinfo", "/proc/self/status", "/dev/zero", "/dev/urandom"}) {
    if (!not_here(path).empty()) {
      skipped = not_here(path);
      continue;
    }
    expect_refused(path);
  }
  // A device that is empty reads as empty.
  std::size_t size = 0;
  EXPECT_TRUE(read("/dev/null", &size));
  EXPECT_EQ(size, 0U);
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped << "; the others were checked";
  }
}

TEST_F(ReadFile, AFailedReadIsAFailureEvenAtASizeOfZero) {
  // Directories on /proc and /sys open, seek to 0, and then fail the read.
  for (const char* path : {"/proc", "/proc/self/fd", "/sys/kernel"}) {
    expect_refused(path);
  }
}

TEST_F(ReadFile, AFifoIsRefusedEvenWithBytesWaiting) {
  // This process holds both ends, so no open can wait here (the command-line
  // tests show that one with nothing at the other end does not either).
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int both_ends = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(both_ends, 0);
  ASSERT_EQ(write(both_ends, "abc", 3), 3);
  expect_refused(fifo);
  (void)close(both_ends);
}

TEST_F(ReadFile, SeesTheWrapOfMalloc) {
  // Without the wrap the limit test above would pass vacuously.
  largest_malloc = 0;
  write_bytes(dir_ + "/f", bytes(70000, 1));
  std::size_t size = 0;
  EXPECT_TRUE(read(dir_ + "/f", &size));
  EXPECT_GE(largest_malloc, 70000U);
}

}  // namespace
