# SPDX-License-Identifier: BSD-3-Clause
#
# cmake -D LICENSE=FILE -D WEBP_COPYRIGHT=FILE -D WEBP_EMBEDDED=TEXT -D OUTPUT=FILE -P copyright.cmake
#
# Writes the copyright file that ships with the tool, in Debian's
# machine-readable format: this project's notice and licence, then those of
# the libwebp the executable embeds, taken from libwebp's own copyright file
# (WEBP_COPYRIGHT, Debian's /usr/share/doc/libwebp-dev/copyright): its main
# Files paragraph, whose comment carries the authors and the patent grant,
# and the text of its BSD-3-Clause licence. Its paragraphs for Debian's
# packaging and its fuzzers, neither of which is in the library, are left
# out. WEBP_EMBEDDED names what is embedded, or is empty when the executable
# links libwebp as a shared library; the file then has this project's
# paragraph alone.

# Lines of `text` as a list, with list separators in the text escaped.
function(split_lines text out)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# A plain text as the continuation lines of a field: each line indented by
# one space, empty lines as " .".
function(as_field_text text out)
  split_lines("${text}" lines)
  set(result "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      string(APPEND result " .\n")
    else()
      string(APPEND result " ${line}\n")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(READ "${LICENSE}" license)
string(STRIP "${license}" license)
# The licence's conditions and disclaimer, after its title and notice.
string(FIND "${license}" "Redistribution and use" start)
if(start LESS 0)
  message(FATAL_ERROR "${LICENSE} does not read as the BSD 3-Clause licence")
endif()
string(SUBSTRING "${license}" ${start} -1 conditions)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" notice "${license}")
as_field_text("${conditions}" own_text)

set(content "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: rgba_to_webp
")
if(NOT WEBP_EMBEDDED STREQUAL "")
  string(APPEND content "Comment: The executable rgba_to_webp carries, linked statically,
 ${WEBP_EMBEDDED}.
 Their notice, licence and patent grant, from libwebp's own copyright
 file, follow this project's.
")
endif()
string(APPEND content "
Files: *
Copyright: ${CMAKE_MATCH_1}
License: BSD-3-Clause
${own_text}")

if(NOT WEBP_EMBEDDED STREQUAL "")
  file(READ "${WEBP_COPYRIGHT}" webp)
  string(REPLACE "\r" "" webp "${webp}")
  # Paragraphs are separated by empty lines; continuation lines hold " ."
  # for theirs.
  string(ASCII 30 separator)
  string(REGEX REPLACE "\n\n+" "${separator}" webp "${webp}")
  string(REPLACE ";" "\\;" webp "${webp}")
  string(REPLACE "${separator}" ";" paragraphs "${webp}")
  set(main "")
  set(licence "")
  foreach(paragraph IN LISTS paragraphs)
    if(paragraph MATCHES "^Files: \\*\n")
      set(main "${paragraph}")
    elseif(paragraph MATCHES "^License: BSD-3-Clause\n")
      string(REGEX REPLACE "^License: BSD-3-Clause\n" "" licence "${paragraph}")
    endif()
  endforeach()
  if(main STREQUAL "" OR licence STREQUAL "" OR NOT main MATCHES "\nLicense: BSD-3-Clause\n")
    message(FATAL_ERROR "${WEBP_COPYRIGHT}: no 'Files: *' paragraph under BSD-3-Clause with that licence's text")
  endif()
  # The library's files, as embedded; the licence's text in place.
  string(REGEX REPLACE "^Files: \\*\n" "Files: libwebp/*\n" main "${main}")
  string(REPLACE "\nLicense: BSD-3-Clause\n" "\nLicense: BSD-3-Clause\n${licence}\n" main "${main}")
  string(STRIP "${main}" main)
  string(APPEND content "\n${main}\n")
endif()

file(WRITE "${OUTPUT}" "${content}")
