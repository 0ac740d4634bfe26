// SPDX-License-Identifier: BSD-3-Clause
#ifndef RGBA_TO_WEBP_CLI_EXIT_STATUS_H
#define RGBA_TO_WEBP_CLI_EXIT_STATUS_H

#include <array>

// The tool's exit statuses, one per stage that can fail. 1 is never used.
// Scripts read this file: keep one status per line, in this form.
constexpr int k_status_ok = 0;
constexpr int k_status_bad_arguments = 2;
constexpr int k_status_pixel_file = 3;
constexpr int k_status_encoding = 4;
constexpr int k_status_container_or_profile = 5;
constexpr int k_status_output = 6;

// Every status above, in increasing order.
inline constexpr std::array k_exit_statuses = {
    k_status_ok,       k_status_bad_arguments,        k_status_pixel_file,
    k_status_encoding, k_status_container_or_profile, k_status_output,
};

#endif
