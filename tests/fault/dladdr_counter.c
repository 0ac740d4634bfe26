/* SPDX-License-Identifier: BSD-3-Clause */
/* Counts the dladdr calls made by a program's own code, preloaded with
 * LD_PRELOAD next to whatever else is preloaded, and passes every call on to
 * the next dladdr (the C library's). The tool linked with shared libwebp
 * asks dladdr while it looks its allocator up, once a run; a handful of
 * calls, not a few for every allocation.
 *
 * Only dladdr: dlsym and dlvsym take RTLD_NEXT relative to their caller, so
 * a copy that passed them on would change their answers.
 *
 * Environment:
 *   RGBA_TO_WEBP_DLADDR_REPORT  file to write "dladdr N" to when a process
 *                               named rgba_to_webp ends, N being the calls
 *                               from its executable (not from its libraries
 *                               or other preloaded ones). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

typedef int (*dladdr_fn)(const void*, Dl_info*);

static dladdr_fn next_dladdr = NULL;
static const void* program_start = NULL; /* where the executable is mapped */
static unsigned long program_calls = 0;

/* Finds the next dladdr and the executable's place, once. Allocates nothing:
 * the first call can come while the program looks its allocator up. */
static void find_next(void) {
  if (next_dladdr != NULL) {
    return;
  }
  void* const symbol = dlsym(RTLD_NEXT, "dladdr");
  if (symbol == NULL) {
    abort();
  }
  memcpy(&next_dladdr, &symbol, sizeof next_dladdr);
  /* The program headers are in the executable's first mapping; the
   * auxiliary vector gives their address as a number. */
  const void* const headers = (const void*)getauxval(AT_PHDR); /* NOLINT(performance-no-int-to-ptr) */
  Dl_info program;
  if (next_dladdr(headers, &program) != 0) {
    program_start = program.dli_fbase;
  }
}

int dladdr(const void* address, Dl_info* info) {
  find_next();
  Dl_info caller;
  if (program_start != NULL && next_dladdr(__builtin_return_address(0), &caller) != 0 &&
      caller.dli_fbase == program_start) {
    ++program_calls;
  }
  return next_dladdr(address, info);
}

__attribute__((destructor)) static void report(void) {
  const char* const path = getenv("RGBA_TO_WEBP_DLADDR_REPORT");
  if (path == NULL || strcmp(program_invocation_short_name, "rgba_to_webp") != 0) {
    return;
  }
  char line[64];
  const int length = snprintf(line, sizeof line, "dladdr %lu\n", program_calls);
  const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) {
    return;
  }
  if (length > 0 && write(file, line, (size_t)length) != length) {
    (void)close(file);
    (void)unlink(path);
    return;
  }
  (void)close(file);
}
