// SPDX-License-Identifier: BSD-3-Clause
//
// The sort the executable gives libwebp (src/hooks/libwebp_sort.cpp), linked
// into this test with --wrap=qsort in place of the C library's: it sorts like
// std::sort, never hands the comparator one element twice, and allocates
// nothing.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void* __real_malloc(std::size_t size);

namespace {

int allocations = 0;         // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
int comparisons = 0;         // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
bool self_compared = false;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

// Counts the allocations made while this test runs (linked with --wrap=malloc).
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void* __wrap_malloc(std::size_t size) {
  ++allocations;
  return __real_malloc(size);
}

namespace {

// 16-byte elements, as libwebp's Huffman trees are, ordered by key alone.
struct element {
  std::uint32_t key;
  std::uint32_t payload[3];
};

int compare_elements(const void* first, const void* second) {
  ++comparisons;
  self_compared = self_compared || first == second;
  const auto* a = static_cast<const element*>(first);
  const auto* b = static_cast<const element*>(second);
  return a->key < b->key ? -1 : (a->key > b->key ? 1 : 0);
}

TEST(LibwebpSort, SortsLikeStdSortWithoutSelfComparisonOrAllocation) {
  // The qsort called here is the one in this executable, not the C library's.
  Dl_info where;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::qsort), &where), 0);
  EXPECT_EQ(std::string(where.dli_fname).find("libc.so"), std::string::npos) << where.dli_fname;

  std::mt19937 random(12345);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases on every run
  for (const std::size_t count : {0U, 1U, 2U, 3U, 17U, 256U, 2328U, 10000U}) {
    SCOPED_TRACE(count);
    std::vector<element> values(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Distinct keys, as libwebp's comparators order, in random order.
      values[i] = {static_cast<std::uint32_t>(i * 2654435761U), {static_cast<std::uint32_t>(i), 0, 0}};
    }
    std::shuffle(values.begin(), values.end(), random);
    std::vector<element> expected = values;
    std::sort(expected.begin(), expected.end(),
              [](const element& a, const element& b) { return a.key < b.key; });

    allocations = 0;
    self_compared = false;
    element spare{};  // qsort's base may not be null, even for no elements
    std::qsort(values.empty() ? &spare : values.data(), values.size(), sizeof(element), compare_elements);
    EXPECT_EQ(allocations, 0);
    EXPECT_FALSE(self_compared);
    EXPECT_TRUE(
        std::equal(values.begin(), values.end(), expected.begin(), expected.end(),
                   [](const element& a, const element& b) { return std::memcmp(&a, &b, sizeof a) == 0; }));
  }
}

// Elements of no bytes all sit at one address: any comparison would be of an
// element with itself, so there must be none.
TEST(LibwebpSort, ZeroSizedElementsAreLeftAlone) {
  for (const std::size_t count : {2U, 5U}) {
    SCOPED_TRACE(count);
    const element before = {7, {8, 9, 10}};
    element untouched = before;
    comparisons = 0;
    allocations = 0;
    std::qsort(&untouched, count, 0, compare_elements);
    EXPECT_EQ(comparisons, 0);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof untouched), 0);
  }
}

}  // namespace
