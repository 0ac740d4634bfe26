# SPDX-License-Identifier: BSD-3-Clause
# libwebp as the tool links it, with the workarounds that go in with it
# (src/hooks/), and the guard each build gets against lost allocation
# failures, which the configure prints: docs/reliability.md says what each
# guard does and when it is chosen.
include(CheckLinkerFlag)
include(CheckCSourceCompiles)
check_linker_flag(CXX "LINKER:--wrap=qsort" RGBA_TO_WEBP_LINKER_WRAP)
check_linker_flag(CXX "LINKER:--sort-section=name" RGBA_TO_WEBP_LINKER_SORT_SECTION)
check_c_source_compiles("#define _GNU_SOURCE
#include <dlfcn.h>
int main(void) { return dlvsym(RTLD_NEXT, \"malloc\", \"\") != 0; }" RGBA_TO_WEBP_HAVE_DLVSYM)
# The symbol version a program's calls to malloc carry on this target
# (GLIBC_2.2.5 on x86-64), read from a program linked here: the executable's
# own malloc looks the allocator's up by it (src/hooks/failed_allocations.cpp).
# The program takes malloc's address through a volatile pointer, which no
# optimiser removes: clang at -O2 drops a plain free(malloc(1)), and with it
# the symbol, which left such builds with the decode check.
set(RGBA_TO_WEBP_MALLOC_VERSION "")
if(RGBA_TO_WEBP_HAVE_DLVSYM)
  set(probe ${PROJECT_BINARY_DIR}/malloc_version)
  file(WRITE ${probe}.c "#include <stdlib.h>\nvoid *(*volatile allocate)(size_t) = malloc;\nint main(void) { free(allocate(1)); return 0; }\n")
  try_compile(built ${probe} SOURCES ${probe}.c COPY_FILE ${probe}.out)
  execute_process(COMMAND ${CMAKE_NM} -D ${probe}.out OUTPUT_VARIABLE symbols ERROR_QUIET)
  string(REGEX MATCH "U malloc@+([A-Za-z0-9_.]+)" found "${symbols}")
  set(RGBA_TO_WEBP_MALLOC_VERSION "${CMAKE_MATCH_1}")
endif()

# add_webp_archives(NAME): the interface target NAME, libwebp linked
# statically as pkg-config's --static list for libwebpmux names it
# (LIBWEBPMUX_STATIC_LIBRARIES: libwebpmux and what it needs, in link
# order), each library as its archive (libwebp-dev ships libwebpmux.a and
# libwebp.a, libsharpyuv-dev libsharpyuv.a) but the C library's own (libm),
# which stay shared.
function(add_webp_archives name)
  set(archives "")
  set(shared "")
  foreach(library IN LISTS LIBWEBPMUX_STATIC_LIBRARIES)
    if(library MATCHES "^(m|pthread|dl|rt)$")
      list(APPEND shared -l${library})
    else()
      list(APPEND archives -l${library})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES shared)
  set(link -Wl,-Bstatic ${archives} -Wl,-Bdynamic ${shared})
  set(directories ${LIBWEBPMUX_STATIC_LIBRARY_DIRS})
  list(REMOVE_DUPLICATES directories)
  list(TRANSFORM directories PREPEND -L OUTPUT_VARIABLE CMAKE_REQUIRED_LINK_OPTIONS)
  set(CMAKE_REQUIRED_INCLUDES ${LIBWEBPMUX_INCLUDE_DIRS} ${LIBWEBP_INCLUDE_DIRS})
  set(CMAKE_REQUIRED_LIBRARIES ${link})
  check_c_source_compiles("#include <webp/encode.h>
#include <webp/mux.h>
int main(void) { return WebPMuxNew() == 0 || WebPGetEncoderVersion() == 0; }" RGBA_TO_WEBP_WEBP_ARCHIVES_LINK)
  if(NOT RGBA_TO_WEBP_WEBP_ARCHIVES_LINK)
    list(JOIN link " " shown)
    message(FATAL_ERROR "libwebp's archives do not link (${shown}): libwebp-dev ships libwebpmux.a and libwebp.a, "
      "libsharpyuv-dev libsharpyuv.a; or configure with -DRGBA_TO_WEBP_STATIC_WEBP=OFF")
  endif()
  add_library(${name} INTERFACE)
  target_link_directories(${name} INTERFACE ${directories})
  target_link_libraries(${name} INTERFACE ${link})
endfunction()

# add_libwebp_with_hooks(NAME STATIC): the interface target NAME, libwebp
# linked as the tool links it (statically when STATIC is true) with its
# hooks; sets NAME_GUARD to what the configure reports of them,
# NAME_HOOKS_WRAPPED to whether they reach libwebp through --wrap, and
# NAME_LIBRARIES to libwebp alone.
function(add_libwebp_with_hooks name static)
  add_library(${name} INTERFACE)
  set(hooks ${PROJECT_SOURCE_DIR}/src/hooks)
  set(wrap OFF)
  if(static AND RGBA_TO_WEBP_LINKER_WRAP)
    set(wrap ON)
  endif()
  if(RGBA_TO_WEBP_SANITIZE OR NOT (wrap OR RGBA_TO_WEBP_MALLOC_VERSION))
    target_sources(${name} INTERFACE ${hooks}/failed_allocations_uncounted.cpp ${hooks}/libwebp_sort.cpp)
    set(guard "decode check")
  elseif(wrap)
    target_sources(${name} INTERFACE ${hooks}/failed_allocations.cpp ${hooks}/libwebp_sort.cpp)
    target_link_options(${name} INTERFACE LINKER:--wrap=malloc,--wrap=calloc)
    set(guard "allocation count (--wrap)")
  else()
    target_sources(${name} INTERFACE ${hooks}/failed_allocations.cpp ${hooks}/libwebp_sort.cpp)
    target_compile_definitions(${name} INTERFACE RGBA_TO_WEBP_MALLOC_VERSION="${RGBA_TO_WEBP_MALLOC_VERSION}")
    set(guard "allocation count (the executable's malloc)")
  endif()
  if(wrap)
    target_compile_definitions(${name} INTERFACE RGBA_TO_WEBP_WRAP_ALLOCATOR RGBA_TO_WEBP_WRAP_SORT)
    target_link_options(${name} INTERFACE LINKER:--wrap=qsort)
    set(guard "${guard}; libwebp's sort: --wrap=qsort")
  else()
    set(guard "${guard}; libwebp's sort: exported as qsort")
  endif()
  target_include_directories(${name} INTERFACE ${hooks})
  set(libraries PkgConfig::LIBWEBPMUX PkgConfig::LIBWEBP)
  if(static)
    if(NOT TARGET rgba_to_webp_webp_archives)
      add_webp_archives(rgba_to_webp_webp_archives)
    endif()
    set(libraries rgba_to_webp_webp_archives)
  endif()
  target_link_libraries(${name} INTERFACE ${libraries})
  set(${name}_GUARD "${guard}" PARENT_SCOPE)
  set(${name}_LIBRARIES ${libraries} PARENT_SCOPE)
  set(${name}_HOOKS_WRAPPED ${wrap} PARENT_SCOPE)
endfunction()
