/* SPDX-License-Identifier: BSD-3-Clause */
/* Fault injector for rgba_to_webp, preloaded into the tool's process with
 * LD_PRELOAD. It replaces the malloc family, the stdio calls the tool
 * makes and the descriptor calls of its reader (open, fstat, fcntl, fdopen),
 * counts their calls, and makes the ones a plan names fail.
 *
 * It acts only in a process whose program name is rgba_to_webp, so it may sit
 * in the environment of a shell or of valgrind's launcher without effect.
 * It arms at the tool's first open or fopen, which comes right after
 * argument validation, and disarms when main returns (an atexit handler registered at
 * arming runs before the exit-time work of the runtime, such as gcov's).
 *
 * Environment:
 *   RGBA_TO_WEBP_FAULT_PLAN    what to fail: FAMILY:N fails the N-th call of
 *                              FAMILY, FAMILY:N+ that call and every later
 *                              one, and ftell:N:shrink / ftell:N:grow let the
 *                              N-th ftell succeed, then cut one byte off the
 *                              file or append one; fread:N:overrun lets the
 *                              N-th fread succeed, then changes the byte past
 *                              the end of what it read into (a heap overrun
 *                              for a heap checker to catch). FAMILY is alloc, fopen,
 *                              fseek, ftell, fread, fwrite, fclose, open,
 *                              fstat, fcntl or fdopen; calls count from 1
 *                              after arming. Unset: fail nothing.
 *   RGBA_TO_WEBP_FAULT_REPORT  file to write the report to. One line per
 *                              event while armed ("alloc N SIZE PTR",
 *                              "free PTR", "fopen PATH", "open PATH",
 *                              "fclose", "fail
 *                              FAMILY N", and "nonblocking fread N" when the
 *                              N-th fread's stream has O_NONBLOCK set), then
 *                              at exit one "calls" line with every family's
 *                              count and "injected K", the number of calls
 *                              made to fail.
 *
 * A failing call does what the real one does on failure: NULL or -1 or a
 * short count with errno set (a failing fread sets the stream's error
 * indicator too); a failing fclose still closes the stream.
 *
 * Every allocation function passes its call on to the next definition after
 * the injector's (dlsym with RTLD_NEXT): the C library's, or an allocator
 * preloaded after the injector, such as jemalloc. */
#define _GNU_SOURCE
/* Built with the C library's own widths: a 32-bit target whose compiler
 * turns on 64-bit offsets and time (Debian's armhf) would otherwise have
 * glibc's headers rename fopen, open, fstat and the rest onto the 64-bit
 * names defined here as well. Both widths are replaced below. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
/* With _FORTIFY_SOURCE (distribution build flags), glibc's headers define
 * fread and others as inline wrappers, which the definitions here must
 * replace, not compile against. */
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum family {
  f_alloc,
  f_fopen,
  f_fseek,
  f_ftell,
  f_fread,
  f_fwrite,
  f_fclose,
  f_open,
  f_fstat,
  f_fcntl,
  f_fdopen,
  f_count
};
static const char* const family_names[f_count] = {"alloc",  "fopen", "fseek", "ftell", "fread", "fwrite",
                                                  "fclose", "open",  "fstat", "fcntl", "fdopen"};

enum action { a_fail, a_shrink, a_grow, a_overrun };

/* The injector's whole state. The tool is single-threaded. */
static struct {
  int checked; /* the process was identified */
  int is_tool; /* it is rgba_to_webp */
  int armed;   /* between the first open or fopen and the end of main */
  int report;  /* report descriptor, or -1 */
  int plan_family;
  unsigned long plan_call;
  int plan_onward;
  enum action plan_action;
  unsigned long calls[f_count];
  unsigned long injected;
  char last_path[4096];
} state = {0, 0, 0, -1, -1, 0, 0, a_fail, {0}, 0, {0}};

static void put(const char* text) {
  if (state.report >= 0) {
    size_t left = strlen(text);
    while (left > 0) {
      const ssize_t done = write(state.report, text, left);
      if (done <= 0) {
        return;
      }
      text += done;
      left -= (size_t)done;
    }
  }
}

static void put_number(unsigned long value, unsigned base) {
  char digits[32];
  size_t at = sizeof digits - 1;
  digits[at] = '\0';
  do {
    digits[--at] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value > 0);
  put(digits + at);
}

static void parse_plan(const char* plan) {
  for (int each = 0; each < f_count; ++each) {
    const size_t length = strlen(family_names[each]);
    if (strncmp(plan, family_names[each], length) == 0 && plan[length] == ':') {
      char* end = NULL;
      state.plan_family = each;
      state.plan_call = strtoul(plan + length + 1, &end, 10);
      if (*end == '+') {
        state.plan_onward = 1;
        ++end;
      }
      if (strcmp(end, ":shrink") == 0) {
        state.plan_action = a_shrink;
      } else if (strcmp(end, ":grow") == 0) {
        state.plan_action = a_grow;
      } else if (strcmp(end, ":overrun") == 0) {
        state.plan_action = a_overrun;
      }
      return;
    }
  }
}

static int is_tool(void) {
  if (!state.checked) {
    state.checked = 1;
    state.is_tool = strcmp(program_invocation_short_name, "rgba_to_webp") == 0;
  }
  return state.is_tool;
}

static void disarm(void) {
  if (!state.armed) {
    return;
  }
  state.armed = 0;
  put("calls");
  for (int each = 0; each < f_count; ++each) {
    put(" ");
    put(family_names[each]);
    put("=");
    put_number(state.calls[each], 10);
  }
  put("\ninjected ");
  put_number(state.injected, 10);
  put("\n");
  if (state.report >= 0) {
    (void)close(state.report);
    state.report = -1;
  }
}

static void arm(void) {
  if (state.armed || state.calls[f_fopen] > 0 || state.calls[f_open] > 0 || !is_tool()) {
    return;
  }
  const char* plan = getenv("RGBA_TO_WEBP_FAULT_PLAN");
  const char* report = getenv("RGBA_TO_WEBP_FAULT_REPORT");
  if (plan != NULL) {
    parse_plan(plan);
  }
  if (report != NULL) {
    /* openat, which the injector leaves alone: its own opens are not the tool's. */
    state.report = openat(AT_FDCWD, report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  /* Registered before counting starts, in case registering allocates. */
  (void)atexit(disarm);
  state.armed = 1;
}

/* Counts a call of `family`; returns the action to take, or -1 to let the
 * call through. */
static int take(enum family family) {
  if (!state.armed) {
    return -1;
  }
  const unsigned long call = ++state.calls[family];
  if ((int)family != state.plan_family ||
      !(call == state.plan_call || (state.plan_onward && call > state.plan_call))) {
    return -1;
  }
  if (state.plan_action == a_fail) {
    ++state.injected;
    put("fail ");
    put(family_names[family]);
    put(" ");
    put_number(call, 10);
    put("\n");
  }
  return (int)state.plan_action;
}

/* Counts a call of `family`; when the plan fails it, sets errno to `error`
 * and returns 1, otherwise returns 0. */
static int fails(enum family family, int error) {
  if (take(family) == a_fail) {
    errno = error;
    return 1;
  }
  return 0;
}

static void* allocated(void* block, size_t size) {
  if (state.armed) {
    put("alloc ");
    put_number(state.calls[f_alloc], 10);
    put(" ");
    put_number(size, 10);
    put(" ");
    put_number((unsigned long)(uintptr_t)block, 16);
    put("\n");
  }
  return block;
}

typedef void* (*malloc_fn)(size_t);
typedef void* (*calloc_fn)(size_t, size_t);
typedef void* (*realloc_fn)(void*, size_t);
typedef void* (*memalign_fn)(size_t, size_t);
typedef void (*free_fn)(void*);

/* The next allocator's functions, found at the first call. */
static struct {
  malloc_fn malloc;
  calloc_fn calloc;
  realloc_fn realloc;
  memalign_fn memalign;
  free_fn free;
  int looking_up;
} next_allocator = {NULL, NULL, NULL, NULL, NULL, 0};

static void* next_symbol(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == NULL) {
    abort();
  }
  return symbol;
}

static void find_next_allocator(void) {
  if (next_allocator.free != NULL) {
    return;
  }
  /* dlsym does not allocate when it finds the symbol; if it ever did, this
   * would recurse, and a clear stop is better than a hang. */
  if (next_allocator.looking_up) {
    abort();
  }
  next_allocator.looking_up = 1;
  void* found[5] = {next_symbol("malloc"), next_symbol("calloc"), next_symbol("realloc"),
                    next_symbol("memalign"), next_symbol("free")};
  memcpy(&next_allocator.malloc, &found[0], sizeof next_allocator.malloc);
  memcpy(&next_allocator.calloc, &found[1], sizeof next_allocator.calloc);
  memcpy(&next_allocator.realloc, &found[2], sizeof next_allocator.realloc);
  memcpy(&next_allocator.memalign, &found[3], sizeof next_allocator.memalign);
  memcpy(&next_allocator.free, &found[4], sizeof next_allocator.free);
  next_allocator.looking_up = 0;
}

void* malloc(size_t size) {
  if (fails(f_alloc, ENOMEM)) {
    return NULL;
  }
  find_next_allocator();
  return allocated(next_allocator.malloc(size), size);
}

void* calloc(size_t count, size_t size) {
  if (fails(f_alloc, ENOMEM)) {
    return NULL;
  }
  find_next_allocator();
  return allocated(next_allocator.calloc(count, size), count * size);
}

void* realloc(void* block, size_t size) {
  find_next_allocator();
  if (block != NULL && size == 0) {
    return next_allocator.realloc(block, size);
  }
  if (fails(f_alloc, ENOMEM)) {
    return NULL;
  }
  if (block != NULL && state.armed) {
    put("free ");
    put_number((unsigned long)(uintptr_t)block, 16);
    put("\n");
  }
  return allocated(next_allocator.realloc(block, size), size);
}

void* reallocarray(void* block, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return NULL;
  }
  // A size of 0 frees the block, as realloc does.
  return realloc(block, count * size);  // NOLINT(clang-analyzer-optin.portability.UnixAPI)
}

void* memalign(size_t alignment, size_t size) {
  if (fails(f_alloc, ENOMEM)) {
    return NULL;
  }
  find_next_allocator();
  return allocated(next_allocator.memalign(alignment, size), size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** block, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  void* result = memalign(alignment, size);
  if (result == NULL) {
    return ENOMEM;
  }
  *block = result;
  return 0;
}

void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

void* pvalloc(size_t size) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return memalign(page, (size + page - 1) / page * page);
}

void free(void* block) {
  if (block == NULL) {
    return;
  }
  if (state.armed) {
    put("free ");
    put_number((unsigned long)(uintptr_t)block, 16);
    put("\n");
  }
  find_next_allocator();
  next_allocator.free(block);
}

/* The real stdio function `name`, looked up once. */
#define REAL(name, type)                   \
  static type real = NULL;                 \
  if (real == NULL) {                      \
    void* symbol = dlsym(RTLD_NEXT, name); \
    if (symbol == NULL) {                  \
      abort();                             \
    }                                      \
    memcpy(&real, &symbol, sizeof real);   \
  }

typedef FILE* (*fopen_fn)(const char*, const char*);
typedef int (*fseek_fn)(FILE*, long, int);
typedef int (*fseeko_fn)(FILE*, off_t, int);
typedef int (*fseeko64_fn)(FILE*, off64_t, int);
typedef long (*ftell_fn)(FILE*);
typedef off_t (*ftello_fn)(FILE*);
typedef off64_t (*ftello64_fn)(FILE*);
typedef size_t (*fread_fn)(void*, size_t, size_t, FILE*);
typedef size_t (*fread_chk_fn)(void*, size_t, size_t, size_t, FILE*);
typedef size_t (*fwrite_fn)(const void*, size_t, size_t, FILE*);
typedef int (*fclose_fn)(FILE*);
typedef int (*fcntl_fn)(int, int, ...);

/* Arms the injector if it is not yet, and once armed reports the open of
 * `path` as `event` and keeps the path for the plans that act on the file. */
static void record_open(const char* event, const char* path) {
  arm();
  if (state.armed) {
    put(event);
    put(path);
    put("\n");
    const size_t length = strnlen(path, sizeof state.last_path - 1);
    memcpy(state.last_path, path, length);
    state.last_path[length] = '\0';
  }
}

static FILE* open_stream(fopen_fn real, const char* path, const char* mode) {
  record_open("fopen ", path);
  if (fails(f_fopen, EIO)) {
    return NULL;
  }
  return real(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
  REAL("fopen", fopen_fn)
  return open_stream(real, path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  REAL("fopen64", fopen_fn)
  return open_stream(real, path, mode);
}

int fseek(FILE* stream, long offset, int whence) {
  REAL("fseek", fseek_fn)
  return fails(f_fseek, EIO) ? -1 : real(stream, offset, whence);
}

int fseeko(FILE* stream, off_t offset, int whence) {
  REAL("fseeko", fseeko_fn)
  return fails(f_fseek, EIO) ? -1 : real(stream, offset, whence);
}

int fseeko64(FILE* stream, off64_t offset, int whence) {
  REAL("fseeko64", fseeko64_fn)
  return fails(f_fseek, EIO) ? -1 : real(stream, offset, whence);
}

/* Runs the planned ftell action on the file last opened; returns `position`,
 * or -1 when the call is to fail. */
static off64_t told(off64_t position) {
  switch (take(f_ftell)) {
    case a_fail:
      errno = EIO;
      return -1;
    case a_shrink:
      /* A plan that cannot be carried out stops the run. */
      if (position > 0 && truncate64(state.last_path, position - 1) != 0) {
        abort();
      }
      return position;
    case a_grow: {
      const int file = openat(AT_FDCWD, state.last_path, O_WRONLY | O_APPEND | O_CLOEXEC);
      if (file < 0 || write(file, "+", 1) != 1) {
        abort();
      }
      (void)close(file);
      return position;
    }
    default:
      return position;
  }
}

long ftell(FILE* stream) {
  REAL("ftell", ftell_fn)
  return (long)told(real(stream));
}

off_t ftello(FILE* stream) {
  REAL("ftello", ftello_fn)
  return (off_t)told(real(stream));
}

off64_t ftello64(FILE* stream) {
  REAL("ftello64", ftello64_fn)
  return told(real(stream));
}

/* Reports a read from a descriptor still in non-blocking mode, which a
 * file or device that honours the flag would answer with a short read and
 * EAGAIN; the reader clears the flag before it makes the stream. It asks the
 * C library's fcntl, so the check is not counted as one of the tool's calls. */
static void note_nonblocking(FILE* stream) {
  REAL("fcntl", fcntl_fn)
  if (!state.armed) {
    return;
  }
  const int flags = real(fileno(stream), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    put("nonblocking fread ");
    put_number(state.calls[f_fread], 10);
    put("\n");
  }
}

/* What a read that fails returns: nothing read, errno set and the stream's
 * error indicator set, which ferror reports (glibc's flag for it, in the
 * stream's public part). */
static size_t failed_read(FILE* stream) {
  errno = EIO;
  stream->_flags |= _IO_ERR_SEEN;
  return 0;
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  REAL("fread", fread_fn)
  const int action = take(f_fread);
  if (action == a_fail) {
    return failed_read(stream);
  }
  note_nonblocking(stream);
  const size_t done = real(buffer, size, count, stream);
  if (action == a_overrun) {
    /* A different byte, 0 where it can be: a heap checker's guard byte
     * there is then lost, whatever its value was. */
    unsigned char* past = (unsigned char*)buffer + size * count;
    *past = *past == 0 ? 1 : 0;
  }
  return done;
}

size_t(fread_unlocked)(void* buffer, size_t size, size_t count, FILE* stream) {
  REAL("fread_unlocked", fread_fn)
  if (fails(f_fread, EIO)) {
    return failed_read(stream);
  }
  note_nonblocking(stream);
  return real(buffer, size, count, stream);
}

size_t __fread_chk(void* buffer, size_t buffer_size, size_t size, size_t count, FILE* stream) {
  REAL("__fread_chk", fread_chk_fn)
  if (fails(f_fread, EIO)) {
    return failed_read(stream);
  }
  note_nonblocking(stream);
  return real(buffer, buffer_size, size, count, stream);
}

size_t __fread_unlocked_chk(void* buffer, size_t buffer_size, size_t size, size_t count, FILE* stream) {
  REAL("__fread_unlocked_chk", fread_chk_fn)
  if (fails(f_fread, EIO)) {
    return failed_read(stream);
  }
  note_nonblocking(stream);
  return real(buffer, buffer_size, size, count, stream);
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  REAL("fwrite", fwrite_fn)
  return fails(f_fwrite, ENOSPC) ? 0 : real(buffer, size, count, stream);
}

size_t(fwrite_unlocked)(const void* buffer, size_t size, size_t count, FILE* stream) {
  REAL("fwrite_unlocked", fwrite_fn)
  return fails(f_fwrite, ENOSPC) ? 0 : real(buffer, size, count, stream);
}

int fclose(FILE* stream) {
  REAL("fclose", fclose_fn)
  if (state.armed) {
    put("fclose\n");
  }
  const int failing = take(f_fclose) == a_fail;
  const int closed = real(stream);
  if (failing) {
    errno = EIO;
    return EOF;
  }
  return closed;
}

typedef int (*open_fn)(const char*, int, ...);
typedef int (*open_2_fn)(const char*, int);
typedef int (*fstat_fn)(int, struct stat*);
typedef int (*fstat64_fn)(int, struct stat64*);
typedef int (*fstat_time64_fn)(int, void*);
typedef FILE* (*fdopen_fn)(int, const char*);

/* Records the open of `path` and runs the plan on it; returns 1 when the
 * call is to fail. */
static int fail_open(const char* path) {
  record_open("open ", path);
  return fails(f_open, EIO);
}

/* The mode argument is there only when the flags create a file. */
static mode_t mode_of(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, unsigned) : 0;
}

int open(const char* path, int flags, ...) {
  REAL("open", open_fn)
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return fail_open(path) ? -1 : real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL("open64", open_fn)
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return fail_open(path) ? -1 : real(path, flags, mode);
}

/* What _FORTIFY_SOURCE makes of an open without a mode whose flags the
 * compiler cannot see (clang 19 with glibc 2.41, for one). */
int __open_2(const char* path, int flags) {
  REAL("__open_2", open_2_fn)
  return fail_open(path) ? -1 : real(path, flags);
}

int __open64_2(const char* path, int flags) {
  REAL("__open64_2", open_2_fn)
  return fail_open(path) ? -1 : real(path, flags);
}

int fstat(int descriptor, struct stat* status) {
  REAL("fstat", fstat_fn)
  return fails(f_fstat, EIO) ? -1 : real(descriptor, status);
}

int fstat64(int descriptor, struct stat64* status) {
  REAL("fstat64", fstat64_fn)
  return fails(f_fstat, EIO) ? -1 : real(descriptor, status);
}

/* What a 32-bit program built with 64-bit time calls for fstat and fcntl
 * (glibc 2.34 and later). Its struct stat is the caller's business: the
 * buffer is passed on as it is. */
#if defined(__TIMESIZE) && __TIMESIZE == 32
extern int __fstat64_time64(int descriptor, void* status);
extern int __fcntl_time64(int descriptor, int command, ...);

int __fstat64_time64(int descriptor, void* status) {
  REAL("__fstat64_time64", fstat_time64_fn)
  return fails(f_fstat, EIO) ? -1 : real(descriptor, status);
}
#endif

/* Every fcntl command takes one argument or none; one word is passed on
 * either way, as glibc's own fcntl reads it. */
static int control(fcntl_fn real, int descriptor, int command, va_list arguments) {
  void* argument = va_arg(arguments, void*);
  if (fails(f_fcntl, EIO)) {
    return -1;
  }
  return real(descriptor, command, argument);
}

int fcntl(int descriptor, int command, ...) {
  REAL("fcntl", fcntl_fn)
  va_list arguments;
  va_start(arguments, command);
  const int result = control(real, descriptor, command, arguments);
  va_end(arguments);
  return result;
}

int fcntl64(int descriptor, int command, ...) {
  REAL("fcntl64", fcntl_fn)
  va_list arguments;
  va_start(arguments, command);
  const int result = control(real, descriptor, command, arguments);
  va_end(arguments);
  return result;
}

#if defined(__TIMESIZE) && __TIMESIZE == 32
int __fcntl_time64(int descriptor, int command, ...) {
  REAL("__fcntl_time64", fcntl_fn)
  va_list arguments;
  va_start(arguments, command);
  const int result = control(real, descriptor, command, arguments);
  va_end(arguments);
  return result;
}
#endif

FILE* fdopen(int descriptor, const char* mode) {
  REAL("fdopen", fdopen_fn)
  if (fails(f_fdopen, ENOMEM)) {
    return NULL;
  }
  return real(descriptor, mode);
}
