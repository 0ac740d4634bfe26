#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# fault_injector_covers_imports.sh INJECTOR TOOL...: fails unless every allocation, stdio
# call and descriptor call that opens, types or sets up a file (open, stat,
# fcntl) each TOOL imports is one INJECTOR replaces, so no call the tool
# makes escapes the fault injection under another name.
set -eu
injector=$1
shift
# The tool makes at least these calls, each under one name or another: if
# fewer imports are checked, nm is not reading the tool.
least=$(echo open fstat fcntl fdopen fopen fseek ftell fread fwrite fclose malloc | wc -w)
defined=$(nm -D --defined-only "$injector" | awk '{ print $3 }')
status=0
for tool in "$@"; do
  seen=0
  for name in $(nm -D --undefined-only "$tool" | awk '{ sub(/@.*/, "", $2); print $2 }'); do
    case $name in
      *alloc* | free | cfree | memalign | *fopen* | *freopen* | *fdopen* | *fseek* | *ftell* | *fgetpos* | \
        *fsetpos* | *fread* | *fwrite* | *fclose* | *fflush* | *fputs* | *fputc* | *fgets* | *fgetc* | \
        *printf* | *getc* | *putc* | open | open64 | *open_2 | *open64_2 | openat* | creat* | *stat* | \
        *fcntl*)
        seen=$((seen + 1))
        if ! printf '%s\n' "$defined" | grep -qx "$name"; then
          echo "$tool imports $name, which the injector does not replace"
          status=1
        fi
        ;;
    esac
  done
  echo "$tool: $seen imports checked"
  if [ "$seen" -lt "$least" ]; then
    echo "$tool: too few imports found; is nm reading the right file?"
    status=1
  fi
done
exit $status
