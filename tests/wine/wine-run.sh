#!/bin/sh
# CTest's emulator for the win32 build: wine-run.sh PREFIX PROGRAM [ARGS...]
# Runs a test program under 32-bit Wine in code page 936, as on the target systems.
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export LC_ALL=zh_CN.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
