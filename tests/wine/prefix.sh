#!/bin/sh
# wine/prefix.sh create|stop PREFIX
# create: a Wine prefix with the null graphics driver (the hidden window needs no display)
# and one persistent wineserver for the whole test run, so each test starts quickly.
# The prefix belongs to one user at a time: the tests use build/win32/wineprefix, the demo and
# the benchmarks prefixes of their own, since "stop" ends every program of its prefix.
set -eu
action=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=zh_CN.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  create)
    if [ ! -f "$prefix/.updater-ready" ]; then
      # No server may keep the half-made prefix open while it is made again.
      wineserver -k 2>/dev/null || true
      rm -rf "$prefix"
      mkdir -p "$prefix"
      # The null driver is in the registry before the first program runs: the desktop
      # process that a prefix's first window starts keeps the driver it found.
      printf 'WINE REGISTRY Version 2\n\n[Software\\\\Wine\\\\Drivers]\n"Graphics"="null"\n' \
        >"$prefix/user.reg"
      wineboot -i >/dev/null 2>&1 </dev/null
      wineserver -w
      grep -q '"Graphics"="null"' "$prefix/user.reg"
      touch "$prefix/.updater-ready"
    fi
    # A server already running here was not started by this script for this run (an
    # interrupted run's, or one that a program started): it ends 3 s after its last program,
    # which may be in the middle of the run, while the next program connects. End it and start
    # one that stays until "stop".
    wineserver -k 2>/dev/null || true
    # Detached from our output: CTest waits until every holder of its pipes has gone, and the
    # first program of a fresh server starts Wine's background services, which stay.
    wineserver -p >/dev/null 2>&1 </dev/null
    # The first program boots the session (services, drive mappings) before any test starts.
    wine cmd.exe /c exit >/dev/null 2>&1 </dev/null
    ;;
  stop)
    wineserver -k || true
    ;;
  *)
    echo "usage: prefix.sh create|stop PREFIX" >&2
    exit 2
    ;;
esac
