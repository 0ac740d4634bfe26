# SPDX-License-Identifier: BSD-3-Clause
# cmake -D SOURCE=FILE.md -D CHANGELOG=FILE -D VERSION=X.Y.Z -D GO_MD2MAN=PROGRAM
#       -D OUTPUT=FILE -D NAME=COMMAND -P man_page.cmake
# Builds the man page from its Markdown source with go-md2man, which takes
# the header (.TH) from a first heading put before the source: VERSION, and
# the date of the changelog's latest entry, the release the page documents,
# and the title, NAME in capitals.

file(STRINGS "${CHANGELOG}" trailers REGEX "^ -- ")
list(GET trailers 0 latest)
string(REGEX REPLACE "^ -- .*  " "" when "${latest}")
execute_process(COMMAND date -u -d "${when}" +%F OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE failed)
if(failed OR NOT date MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
  message(FATAL_ERROR "${CHANGELOG}: no date in the latest entry: ${latest}")
endif()

string(TOUPPER "${NAME}" title)
file(READ "${SOURCE}" body)
file(WRITE "${OUTPUT}.md" "# ${title} 1 \"${date}\" \"rgba_to_webp ${VERSION}\" \"User Commands\"\n\n${body}")
execute_process(COMMAND "${GO_MD2MAN}" -in "${OUTPUT}.md" -out "${OUTPUT}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "go-md2man failed on ${OUTPUT}.md: ${failed}")
endif()
# go-md2man passes characters through as they are. The page is plain ASCII,
# which groff reads without a preprocessor: the multiplication sign becomes
# groff's own, and any other character fails the build.
file(READ "${OUTPUT}" roff)
string(REPLACE "×" "\\(mu" roff "${roff}")
if(roff MATCHES "[^\t\n -~]")
  message(FATAL_ERROR "${SOURCE} has a character other than ASCII and the multiplication sign")
endif()
file(WRITE "${OUTPUT}" "${roff}")
