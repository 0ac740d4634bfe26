// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target: the width, height and quality parsers accept exactly the
// texts their rules accept, with the same values. The rules are restated
// here independently: a hand-written scan for strtol's base-10 form, and
// std::from_chars, a different parser, for strtod's forms.

#include "arguments.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace {

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Moves `*at` past the white space and the one optional sign that both
// strtol and strtod take before a number; returns true for a minus sign.
bool skip_space_and_sign(const std::string& text, std::size_t* at) {
  while (*at < text.size() && is_c_space(text[*at])) {
    ++*at;
  }
  if (*at < text.size() && (text[*at] == '+' || text[*at] == '-')) {
    return text[(*at)++] == '-';
  }
  return false;
}

// White space, one optional sign, base-10 digits and nothing else, with a
// value from 1 to 16383.
bool dimension_rule(const std::string& text, long* value) {
  std::size_t at = 0;
  const bool negative = skip_space_and_sign(text, &at);
  if (at == text.size()) {
    return false;
  }
  long parsed = 0;
  for (; at < text.size(); ++at) {
    if (!is_digit(text[at])) {
      return false;
    }
    parsed = std::min(parsed * 10 + (text[at] - '0'), k_max_dimension + 1);
  }
  if (negative || parsed < 1 || parsed > k_max_dimension) {
    return false;
  }
  *value = parsed;
  return true;
}

// For a number from_chars found too large or too small to represent: true
// when it is too small, judged by the position of its leading digit.
bool underflows(const char* first, const char* last, bool hex) {
  long position = 0;  // digits before the point, or minus zeros after it
  bool leading = true;
  bool after_point = false;
  long exponent = 0;
  for (const char* p = first; p < last; ++p) {
    const char c = *p;
    if (c == '.') {
      after_point = true;
    } else if ((hex && (c == 'p' || c == 'P')) || (!hex && (c == 'e' || c == 'E'))) {
      // Clamped: far beyond any double's range either way, and no overflow below.
      exponent = std::max(-1000000L, std::min(std::strtol(p + 1, nullptr, 10), 1000000L));
      break;
    } else if (leading && c == '0') {
      position -= after_point ? 1 : 0;
    } else {
      leading = false;
      position += after_point ? 0 : 1;
    }
  }
  return (hex ? position * 4 : position) + exponent < 0;
}

// What strtod reads (white space, one sign, then a decimal, hexadecimal,
// infinity or NaN form) must make up the whole text, with a value from 0 to
// 100 that is not NaN.
bool quality_rule(const std::string& text, double* value) {
  std::size_t at = 0;
  const bool negative = skip_space_and_sign(text, &at);
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    return false;  // from_chars would take a second sign
  }
  const char* first = text.data() + at;
  const char* last = text.data() + text.size();
  const bool hex =
      last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X') &&
      (is_hex_digit(first[2]) || (first[2] == '.' && last - first > 3 && is_hex_digit(first[3])));
  if (hex) {
    first += 2;
    // libstdc++ 12's from_chars reads "p+-282" as the exponent -282; strtod,
    // rightly, ends the number before the "p".
    const char* marker = std::find_if(first, last, [](char c) { return c == 'p' || c == 'P'; });
    if (last - marker > 2 && (marker[1] == '+' || marker[1] == '-') &&
        (marker[2] == '+' || marker[2] == '-')) {
      return false;
    }
  }
  double parsed = 0.0;
  const std::from_chars_result result =
      std::from_chars(first, last, parsed, hex ? std::chars_format::hex : std::chars_format::general);
  if (result.ptr != last || (result.ec != std::errc() && result.ec != std::errc::result_out_of_range)) {
    return false;
  }
  if (result.ec == std::errc::result_out_of_range) {
    if (!underflows(first, last, hex)) {
      return false;
    }
    parsed = 0.0;  // strtod gives zero or a subnormal; both pass as 0 below
  }
  if (negative) {
    parsed = -parsed;
  }
  if (!(parsed >= 0.0 && parsed <= 100.0)) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One argument: the bytes up to the first NUL, as the argument vector has it.
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));

  long dimension = -1;
  long want_dimension = -1;
  const bool dimension_ok = parse_dimension(text.c_str(), &dimension);
  if (dimension_ok != dimension_rule(text, &want_dimension) || dimension != want_dimension) {
    std::abort();
  }

  double quality = -1.0;
  double want_quality = -1.0;
  const bool quality_ok = parse_quality(text.c_str(), &quality);
  const bool want_ok = quality_rule(text, &want_quality);
  // A value that from_chars found out of range is compared only as accepted.
  const bool tiny = want_ok && want_quality == 0.0 && quality_ok && quality >= 0.0 && quality < 1e-300;
  if (quality_ok != want_ok || (quality != want_quality && !tiny)) {
    std::abort();
  }
  return 0;
}
