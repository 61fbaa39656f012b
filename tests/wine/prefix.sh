#!/bin/sh
# wine/prefix.sh create|stop PREFIX
# create: a Wine prefix with the null graphics driver (the hidden window needs no display)
# and one persistent wineserver for the whole test run, so each test starts quickly.
set -eu
action=$1
prefix=$2
export WINEPREFIX="$prefix" WINEDEBUG=-all LC_ALL=zh_CN.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  create)
    if [ ! -f "$prefix/.updater-ready" ]; then
      rm -rf "$prefix"
      wineboot -i >/dev/null 2>&1 </dev/null
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
      wineserver -w
      touch "$prefix/.updater-ready"
    fi
    # Detached from our output: CTest waits until every holder of its pipes has gone, and the
    # first program of a fresh server starts Wine's background services, which stay.
    # A server left running for this prefix (a demo, a benchmark) is used as it is.
    wineserver -p >/dev/null 2>&1 </dev/null || true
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
