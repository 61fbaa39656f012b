#!/bin/sh
# Many small files over FTP: 200 files of 2 KB from vsftpd on loopback, fetched by the
# updater's client (under Wine) with one session for every file and with one login per file,
# in the same run. Needs a built win32 preset.
#   bench/ftp/run_many_bench.sh [BUILD_DIR] [COUNT]   (default build/win32, 200)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$src/build/win32}" && pwd)
count=${2:-200}
state=$(mktemp -d)
python=/usr/bin/python3
prefix=$build/bench-wineprefix
"$src/tests/wine/prefix.sh" create "$prefix"
trap '$python "$src/tests/servers/serverctl.py" stop bench_many_vsftpd --state-dir "$state"; rm -rf "$state"; "$src/tests/wine/prefix.sh" stop "$prefix"' EXIT
$python "$src/tests/servers/serverctl.py" start vsftpd bench_many_vsftpd --state-dir "$state"
root=$(cat "$state/bench_many_vsftpd/docroot")
port=$(cat "$state/bench_many_vsftpd/port")
i=0
while [ "$i" -lt "$count" ]; do
  head -c 2000 /dev/urandom > "$root/f$i.bin"
  i=$((i + 1))
done
mkdir -p "$state/out"
"$src/tests/wine/wine-run.sh" "$prefix" "$build/bin/ftp_bench.exe" many \
  "ftp://127.0.0.1:$port/" "$count" "Z:$(echo "$state/out/" | tr / '\\')"
cmp "$state/out/f0.bin" "$root/f0.bin" && echo "files identical (f0.bin)"
echo "logins seen by vsftpd: $(grep -c '"USER ' "$state/bench_many_vsftpd/vsftpd.log")"
