#!/bin/sh
# Runs the FTP benchmark: a 200 MB file from vsftpd on loopback, fetched by curl and by the
# updater's client (under Wine) in the same run. Needs a built win32 preset.
#   bench/ftp/run_ftp_bench.sh [BUILD_DIR]   (default build/win32)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$src/build/win32}" && pwd)
state=$(mktemp -d)
python=/usr/bin/python3
# Its own prefix: the tests' one belongs to ctest, and a server this script left there would
# end in the middle of a test run.
prefix=$build/bench-wineprefix
"$src/tests/wine/prefix.sh" create "$prefix"
trap '$python "$src/tests/servers/serverctl.py" stop bench_vsftpd --state-dir "$state"; rm -rf "$state"; "$src/tests/wine/prefix.sh" stop "$prefix"' EXIT
$python "$src/tests/servers/serverctl.py" start vsftpd bench_vsftpd --state-dir "$state"
root=$(cat "$state/bench_vsftpd/docroot")
port=$(cat "$state/bench_vsftpd/port")
head -c 200000000 /dev/urandom > "$root/big.bin"
mkdir -p "$state/out"

/usr/bin/time -f "curl: %e s wall, %U s user + %S s system" \
  curl -s -o "$state/out/curl.bin" "ftp://127.0.0.1:$port/big.bin"
cmp "$state/out/curl.bin" "$root/big.bin" && echo "curl: file identical"
rm -f "$state/out/curl.bin"

"$src/tests/wine/wine-run.sh" "$prefix" "$build/bin/ftp_bench.exe" \
  "ftp://127.0.0.1:$port/big.bin" "Z:$(echo "$state/out/" | tr / '\\')"
cmp "$state/out/big.bin" "$root/big.bin" && echo "updater: file identical"
