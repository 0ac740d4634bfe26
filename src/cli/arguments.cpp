// SPDX-License-Identifier: BSD-3-Clause
#include "arguments.h"

#include <cstdlib>

bool parse_dimension(const char* text, long* value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (*end != '\0' || parsed < 1 || parsed > k_max_dimension) {
    return false;
  }
  *value = parsed;
  return true;
}

bool parse_quality(const char* text, double* value) {
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  // Every comparison with NaN is false, so NaN fails the range test.
  if (end == text || *end != '\0' || !(parsed >= 0.0 && parsed <= 100.0)) {
    return false;
  }
  *value = parsed;
  return true;
}
