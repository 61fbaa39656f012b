#!/bin/sh
# CTest's emulator for the win32 build: wine-run.sh PREFIX PROGRAM [ARGS...]
# Runs a test program under 32-bit Wine in code page 936, as on the target systems.
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export LC_ALL=zh_CN.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="
# A program that Wine's server ends (wineserver -k, a server going away) exits with status 0,
# so a test cut off in the middle would pass. GoogleTest creates this file when it starts and
# removes it when it ends normally: a file still there means the test never finished.
marker=$(mktemp -u "${TMPDIR:-/tmp}/wine-run.XXXXXXXX")
TEST_PREMATURE_EXIT_FILE="Z:$(printf '%s' "$marker" | tr / '\\')"
export TEST_PREMATURE_EXIT_FILE
wine "$@"
status=$?
if [ -e "$marker" ]; then
  rm -f "$marker"
  echo "wine-run.sh: $1 ended before its tests did (its Wine server was ended?)" >&2
  [ "$status" = 0 ] && status=1
fi
exit "$status"
