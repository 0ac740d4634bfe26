# SPDX-License-Identifier: BSD-3-Clause
#
# CMake toolchain file for a cross build to a Debian architecture with
# Debian's cross compilers (crossbuild-essential-ARCH):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH=arm64
#
# DEB_HOST_ARCH is the Debian architecture (dpkg's name: arm64, armhf, i386,
# ppc64el, riscv64, s390x). Optional:
#   RGBA_TO_WEBP_CROSS_SYSROOT  a directory holding the target's libraries
#                               and headers in Debian's layout, for an
#                               architecture whose packages are not
#                               installed through multiarch
#                               (scripts/cross-test assembles one)
#   RGBA_TO_WEBP_CROSS_EMULATOR the program that runs the target's
#                               executables here (qemu-user); empty where
#                               they run natively (i386 on x86-64)
# The target's libraries are found by their multiarch tuple (dpkg's
# DEB_HOST_MULTIARCH: i386-linux-gnu, not i686-linux-gnu), through
# pkg-config reading only the target's .pc files.
if(NOT DEB_HOST_ARCH AND DEFINED ENV{DEB_HOST_ARCH})
  set(DEB_HOST_ARCH "$ENV{DEB_HOST_ARCH}")
endif()
if(NOT DEB_HOST_ARCH)
  message(FATAL_ERROR "debian-cross.cmake: set DEB_HOST_ARCH to a Debian architecture (arm64, i386, s390x, ...)")
endif()
# try_compile configures small projects with this file again: they see the
# same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEB_HOST_ARCH RGBA_TO_WEBP_CROSS_SYSROOT
  RGBA_TO_WEBP_CROSS_EMULATOR)

function(deb_host_query variable out)
  execute_process(COMMAND dpkg-architecture -a ${DEB_HOST_ARCH} -q ${variable}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR value STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture knows no architecture ${DEB_HOST_ARCH} (dpkg-dev is needed)")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
deb_host_query(DEB_HOST_MULTIARCH multiarch)
deb_host_query(DEB_HOST_GNU_TYPE gnu_type)
deb_host_query(DEB_HOST_GNU_CPU gnu_cpu)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${gnu_cpu})
set(CMAKE_LIBRARY_ARCHITECTURE ${multiarch})
set(CMAKE_C_COMPILER ${gnu_type}-gcc)
set(CMAKE_CXX_COMPILER ${gnu_type}-g++)
# The .deb is labelled with the target's architecture, not the build
# machine's.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEB_HOST_ARCH})

set(pkg_config_dirs /usr/lib/${multiarch}/pkgconfig /usr/share/pkgconfig)
if(RGBA_TO_WEBP_CROSS_SYSROOT)
  set(CMAKE_SYSROOT ${RGBA_TO_WEBP_CROSS_SYSROOT})
  list(TRANSFORM pkg_config_dirs PREPEND ${RGBA_TO_WEBP_CROSS_SYSROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${RGBA_TO_WEBP_CROSS_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${RGBA_TO_WEBP_CROSS_SYSROOT})
else()
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(CMAKE_FIND_ROOT_PATH /usr/${gnu_type})
endif()
list(JOIN pkg_config_dirs ":" pkg_config_libdir)
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_libdir}")
set(ENV{PKG_CONFIG_PATH} "")
# Programs (valgrind, gzip, python3) are the build machine's; libraries,
# headers and CMake packages the target's (multiarch directories of / or
# the sysroot).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

if(RGBA_TO_WEBP_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RGBA_TO_WEBP_CROSS_EMULATOR})
endif()
