// SPDX-License-Identifier: BSD-3-Clause
#ifndef RGBA_TO_WEBP_CLI_ARGUMENTS_H
#define RGBA_TO_WEBP_CLI_ARGUMENTS_H

// The largest width or height accepted.
constexpr long k_max_dimension = 16383;

// Parses a width or height: strtol in base 10 (leading white space and one
// sign allowed), with nothing after the number, from 1 to k_max_dimension.
// Returns false, leaving `*value` untouched, for anything else.
bool parse_dimension(const char* text, long* value);

// Parses the quality: strtod (decimal, exponent, hexadecimal, infinity and
// NaN forms), with nothing after the number, from 0 to 100. Returns false,
// leaving `*value` untouched, for anything else: NaN, and text with no number
// at all, the empty string included.
bool parse_quality(const char* text, double* value);

#endif
