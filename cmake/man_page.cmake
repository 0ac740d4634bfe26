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

file(STRINGS "${CHANGELOG}" trailers REGEX "^ -- ")
list(GET trailers 0 latest)
string(REGEX REPLACE "^ -- .*  " "" when "${latest}")
execute_process(COMMAND date -u -d "${when}" +%F OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE failed)
if(failed OR NOT date MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
  message(FATAL_ERROR "${CHANGELOG}: no date in the latest entry: ${latest}")
endif()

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
