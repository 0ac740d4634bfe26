# SPDX-License-Identifier: BSD-3-Clause
#
# cmake -D SOURCE=FILE -D CHANGELOG=FILE -D VERSION=X.Y.Z -D GO_MD2MAN=PROGRAM
#       -D GZIP=PROGRAM -D OUTPUT=FILE.gz -P man_page.cmake
#
# Builds the man page from its Markdown source (docs/rgba_to_webp.1.md) with
# go-md2man, compressed as Debian ships it (gzip -9n: no name or time in the
# header). The source holds neither the version nor the date: go-md2man takes
# the page's header (.TH) from the first heading, which this script puts
# before the source, with VERSION (the project's) and the date of the
# changelog's latest entry, the release the page documents.

file(STRINGS "${CHANGELOG}" trailers REGEX "^ -- .*  [A-Z][a-z][a-z], [0-9]+ [A-Z][a-z][a-z] [0-9]+ ")
list(GET trailers 0 latest)
if(NOT latest MATCHES "  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
  message(FATAL_ERROR "${CHANGELOG}: no dated entry")
endif()
set(day ${CMAKE_MATCH_1})
set(month_name ${CMAKE_MATCH_2})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${month_name} month)
if(month LESS 0)
  message(FATAL_ERROR "${CHANGELOG}: the latest entry's month is ${month_name}")
endif()
math(EXPR month "${month} + 1")
foreach(part month day)
  string(LENGTH "${${part}}" length)
  if(length EQUAL 1)
    set(${part} "0${${part}}")
  endif()
endforeach()
set(date "${year}-${month}-${day}")

get_filename_component(directory "${OUTPUT}" DIRECTORY)
set(markdown "${directory}/rgba_to_webp.1.md")
set(page "${directory}/rgba_to_webp.1")
file(READ "${SOURCE}" body)
file(WRITE "${markdown}" "# RGBA_TO_WEBP 1 \"${date}\" \"rgba_to_webp ${VERSION}\" \"User Commands\"\n\n${body}")
execute_process(COMMAND "${GO_MD2MAN}" -in "${markdown}" -out "${page}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "go-md2man failed on ${markdown}: ${failed}")
endif()
# go-md2man passes characters through as they are. The page is plain ASCII,
# which groff reads without a preprocessor: the multiplication sign becomes
# groff's own, and any other character fails the build.
file(READ "${page}" roff)
string(REPLACE "×" "\\(mu" roff "${roff}")
if(roff MATCHES "[^\t\n -~]")
  message(FATAL_ERROR "${SOURCE} has a character other than ASCII and the multiplication sign")
endif()
file(WRITE "${page}" "${roff}")
execute_process(COMMAND "${GZIP}" -9n -c "${page}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${page}: ${failed}")
endif()
