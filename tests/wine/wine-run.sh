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
if [ -t 1 ]; then
  wine "$@"
  status=$?
else
  # Whoever reads our output (CTest, a script's pipe) waits until every holder of it has gone.
  # Wine's desktop process, started by the first window of a server's session, keeps the
  # output it inherited and lives as long as the server: the program's output goes through
  # files of its own, copied out once it has ended.
  out=$(mktemp "${TMPDIR:-/tmp}/wine-run-out.XXXXXXXX")
  err=$(mktemp "${TMPDIR:-/tmp}/wine-run-err.XXXXXXXX")
  trap 'rm -f "$out" "$err"' EXIT
  wine "$@" >"$out" 2>"$err"
  status=$?
  cat "$out"
  cat "$err" >&2
fi
if [ -e "$marker" ]; then
  rm -f "$marker"
  echo "wine-run.sh: $1 ended before its tests did (its Wine server was ended?)" >&2
  [ "$status" = 0 ] && status=1
fi
exit "$status"
