# SPDX-License-Identifier: BSD-3-Clause
#
# A CPack post-build script: adds the Static-Built-Using field (Debian's
# record of the source packages whose code is linked in statically, here
# libwebp's) to each .deb made, which CPack has no variable for, and, where
# the lintian present needs it, an override for that field. The package
# is unpacked and built again by dpkg-deb, which honours SOURCE_DATE_EPOCH,
# sorts its members by name and compresses with gzip, whose output does not
# depend on the machine.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract "${package}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not unpack ${package}")
  endif()
  file(READ "${tree}/DEBIAN/control" control)
  if(NOT control MATCHES "\nStatic-Built-Using:")
    string(REPLACE "\nDescription:" "\nStatic-Built-Using: ${CPACK_RGBA_TO_WEBP_STATIC_BUILT_USING}\nDescription:"
      control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
  endif()
  # Debian 12's lintian (2.116) does not know the field and warns of it;
  # Debian 13's (2.122) lists it among the binary package's fields and
  # reports the override as unused. So the override goes in unless the
  # lintian installed knows the field; with no lintian at all, it goes in.
  set(known_fields /usr/share/lintian/data/fields/binary-fields)
  set(needs_override ON)
  if(EXISTS "${known_fields}")
    file(STRINGS "${known_fields}" known REGEX "^Static-Built-Using$")
    if(known)
      set(needs_override OFF)
    endif()
  endif()
  if(needs_override)
    # Modes set here, whatever the umask.
    set(overrides "${tree}/usr/share/lintian/overrides")
    file(MAKE_DIRECTORY "${overrides}")
    configure_file("${CMAKE_CURRENT_LIST_DIR}/rgba-to-webp.lintian-overrides" "${overrides}/rgba-to-webp" COPYONLY)
    execute_process(COMMAND chmod 0755 "${tree}/usr/share/lintian" "${overrides}")
    execute_process(COMMAND chmod 0644 "${overrides}/rgba-to-webp")
  endif()
  # The checksums of every file, the new one included, in name order.
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    file(MD5 "${tree}/${file}" sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  execute_process(COMMAND chmod 0644 "${tree}/DEBIAN/md5sums" "${tree}/DEBIAN/control")
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zgzip -z9 --build "${tree}" "${package}"
    OUTPUT_QUIET RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${tree}")
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not build ${package} again")
  endif()
endforeach()
