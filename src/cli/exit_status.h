// SPDX-License-Identifier: BSD-3-Clause
#ifndef RGBA_TO_WEBP_CLI_EXIT_STATUS_H
#define RGBA_TO_WEBP_CLI_EXIT_STATUS_H

#include <array>

// The tool's exit statuses, one per stage that can fail. 1 is never used.
// Scripts read this file: keep one status per line, in this form.
// The output file was written in full and closed.
constexpr int k_exit_ok = 0;
// Not six arguments, or the width, height or quality is not valid.
constexpr int k_exit_usage = 2;
// The pixel file is unreadable, or not width x height x 4 bytes long.
constexpr int k_exit_pixels = 3;
// The encoder failed.
constexpr int k_exit_encoding = 4;
// The stream did not open as a container, or the profile is unreadable.
constexpr int k_exit_profile = 5;
// Attaching the profile, assembling or writing the file failed.
constexpr int k_exit_output = 6;

// Every status above, in increasing order.
inline constexpr std::array k_exit_statuses = {
    k_exit_ok, k_exit_usage, k_exit_pixels, k_exit_encoding, k_exit_profile, k_exit_output,
};

#endif
