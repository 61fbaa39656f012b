#!/bin/bash
# Whole update runs through the real DLL against nginx on loopback, with curl beside them.
#   bench/session/run.sh [full|full-apart|small|requests|cancel|idle|tree|tree-repeated|signed|mirrors]...
#   (default: all but full-apart, the full update with its downloads on another file system,
#   /dev/shm, and requests, which is slow)
#   full, small: three rounds, each the DLL's run and then its reference (curl fetching the same
#   files over one connection; for full also cp copying them into a client folder), and the
#   medians.
#   requests: the wineserver requests per small file, by kind. WINEDEBUG=+server makes Wine's
#   client side print every request it sends (one line "id: name( ... )" each); runs of 100 and
#   300 files are counted, and their difference over 200 files is the per-file cost, without
#   the run's fixed cost (start, descriptors, index).
# Needs the win32 build (session_bench.exe); makes a Wine prefix of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/win32
state=$build/bench-servers
# Its own prefix: the tests' one belongs to ctest, and "stop" below ends every program in it.
prefix=$build/bench-wineprefix
ctl="python3 $root/tests/servers/serverctl.py"
bench="$root/tests/wine/wine-run.sh $prefix $build/bin/session_bench.exe"
what=${*:-full small cancel idle tree tree-repeated signed mirrors}

"$root/tests/wine/prefix.sh" create "$prefix"
mkdir -p "$state"
$ctl start nginx bench_session --state-dir "$state" >/dev/null
cleanup() {
  $ctl stop bench_session --state-dir "$state"
  for extra in bench_mirror bench_fault; do
    [ -f "$state/$extra/pid" ] && $ctl stop $extra --state-dir "$state"
  done
  rm -f "$build/bin/version.cfg" "$build/bin/release.cfg"
  "$root/tests/wine/prefix.sh" stop "$prefix"
}
trap cleanup EXIT
url=http://127.0.0.1:$(cat "$state/bench_session/port")
docroot=$(cat "$state/bench_session/docroot")
win() { echo "Z:$1" | tr / '\\'; }
work=$state/session_work

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# curl fetching files f0.dat ... f<n-1>.dat of base100 over one connection into folder $2,
# printing the milliseconds it took.
curl_files() {
  local n=$1 into=$2 urls=() begin
  for i in $(seq 0 $((n - 1))); do urls+=(-o "$into/f$i.dat" "$url/bench/base100/f$i.dat"); done
  begin=$(now_ms)
  curl -s "${urls[@]}"
  echo $(($(now_ms) - begin))
}
reference=$state/session_reference
# The DLL's run (its line printed, its total in ms to $1) and then the reference with curl
# (and cp for the full update), three rounds; then the medians.
rounds() {
  local kind=$1 n=$2 size=$3 dll=() ref=() line ms c k
  for round in 1 2 3; do
    rm -rf "$work" "$docroot/bench" "$reference"
    if [ "$kind" = small ]; then
      line=$($bench small "$(win "$docroot")" "$url" "$(win "$work")" "$n" "$size")
      ms=$(echo "$line" | sed -n 's/.*result [0-9-]*, \([0-9]*\) ms.*/\1/p')
    else
      line=$($bench full "$(win "$docroot")" "$url" "$(win "$work")" "$n" "$size")
      ms=$(echo "$line" | sed -n 's/.*result [0-9-]*, \([0-9]*\) ms.*/\1/p')
    fi
    echo "round $round: $line"
    mkdir -p "$reference/down" "$reference/game"
    c=$(curl_files "$n" "$reference/down")
    k=0
    if [ "$kind" = full ]; then
      local begin
      begin=$(now_ms)
      cp "$reference/down"/* "$reference/game/"
      sync -f "$reference/game"
      k=$(($(now_ms) - begin))
    fi
    echo "round $round: curl $c ms, cp $k ms"
    dll+=("$ms")
    ref+=($((c + k)))
  done
  local dm rm_
  dm=$(printf '%s\n' "${dll[@]}" | median)
  rm_=$(printf '%s\n' "${ref[@]}" | median)
  awk -v d="$dm" -v r="$rm_" -v n="$n" -v kind="$kind" 'BEGIN {
    printf "%s, medians of 3: updater %d ms (%.2f ms per file), reference %d ms (%.2f ms per file): %.1f times\n",
      kind, d, d / n, r, r / n, d / (r > 0 ? r : 1) }'
}
# Wineserver requests of a small-file run of $1 files, by kind, into file $2. The server
# traces the requests of every client started with WINEDEBUG=+server to its own standard
# error ("id: name( ... )" per request), so a server of this prefix is started for the count
# with its output kept; the persistent one comes back afterwards.
count_requests() {
  local trace=$state/requests.trace
  rm -rf "$work" "$docroot/bench"
  (export WINEPREFIX=$prefix WINEDEBUG=-all
   wineserver -k 2>/dev/null || true
   wineserver -p -f 2>"$trace" </dev/null &
   sleep 1
   WINEDEBUG=+server LC_ALL=zh_CN.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml=" \
     wine "$build/bin/session_bench.exe" small "$(win "$docroot")" "$url" "$(win "$work")" "$1" \
     >/dev/null 2>"$state/requests.err" </dev/null  # with its errors to /dev/null, nothing is traced
   wineserver -k; wait)
  sed -n 's/^[0-9a-f]*: \([a-z_0-9]*\)( .*/\1/p' "$trace" | sort | uniq -c | awk '{print $2, $1}' |
    sort >"$2"
  rm -f "$trace" "$state/requests.err"
  "$root/tests/wine/prefix.sh" create "$prefix"
}

for w in $what; do
  rm -rf "$work" "$docroot/bench"
  case $w in
  full) rounds full 500 300 ;;
  small) rounds small 1000 1024 ;;
  requests)
    count_requests 100 "$state/requests_100"
    count_requests 300 "$state/requests_300"
    join -a 2 -e 0 -o 0,1.2,2.2 "$state/requests_100" "$state/requests_300" |
      awk '{d = ($3 - $2) / 200; if (d >= 0.5) printf "  %-28s %6.1f\n", $1, d; t += d}
           END {printf "wineserver requests per small file: %.1f\n", t}'
    ;;
  full-apart)
    apart=$(mktemp -d /dev/shm/session-bench-XXXXXX)
    $bench full "$(win "$docroot")" "$url" "$(win "$work")" 500 300 "$(win "$apart")"
    rm -rf "$apart"
    ;;
  cancel) $bench cancel "$(win "$docroot")" "$url" "$(win "$work")" 20 ;;
  tree) $bench tree "$(win "$docroot")" "$url" "$(win "$work")" 2000 ;;
  tree-repeated) $bench tree "$(win "$docroot")" "$url" "$(win "$work")" 2000 repeated ;;
  signed)
    # The same 500 files unsigned (product DLL) and signed (the test DLL trusting key A).
    $bench signed "$(win "$docroot")" "$url" "$(win "$work")" 500 300 \
      "$(win "$build/test-keys/a.key")" "$(win "$build/bin/UpdateDLL_key_a.dll")"
    ;;
  mirrors)
    # 200 files of 1 MiB. The update2.ini names nginx on 127.0.0.2 and on 127.0.0.1 as
    # mirrors. Beside each other: the launcher's server a fault server that serves every file,
    # the same server dying after the descriptors and half the files (its connections reset
    # from then on), and nginx itself as the launcher's server.
    $ctl start nginx bench_mirror --host 127.0.0.2 --state-dir "$state" -- --root "$docroot" >/dev/null
    $ctl start script bench_fault --host 127.0.0.3 --state-dir "$state" -- mirror_fault_server.py \
      --root "$docroot" >/dev/null
    fault=http://127.0.0.3:$(cat "$state/bench_fault/port")
    mirror=http://127.0.0.2:$(cat "$state/bench_mirror/port")
    $bench mirrors "$(win "$docroot")" "$url" "$(win "$work")" 200 200 \
      "$mirror/bench/,$url/bench/" "healthy=$fault/ok/-/r%d/bench/" \
      "dies halfway=$fault/die-after/103/d%d/bench/" "nginx alone=$url/bench/"
    ;;
  idle)
    # Twenty thousand small files, on the server and already current in the client, written
    # here: Wine creates files far more slowly than the run reads them.
    python3 - "$docroot/bench" "$work/game" 20000 <<'PY'
import os, sys, zlib
server, client, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(os.path.join(server, "base100"), exist_ok=True)
os.makedirs(os.path.join(client, "log"), exist_ok=True)
open(os.path.join(server, "update2.ini"), "w", newline="").write(
    "[base100]\r\nIsBaseVersion=1\r\nVersion=100\r\nProtocol=3\r\n")
open(os.path.join(server, "base100", "increment.txt"), "w").write("; none\n")
index = ["[Version]\r\nVersion=7\r\nMajorVersion=1\r\n"]
for i in range(n):
    data = bytes((i * 7 + k) % 251 for k in range(1000))
    name = f"f{i}.dat"
    open(os.path.join(server, "base100", name), "wb").write(data)
    open(os.path.join(client, name), "wb").write(data)
    index.append(f"[{name}]\r\nUpdateFileFlag=TRUE\r\nFileName={name}\r\nFileSize=1000\r\n"
                 f"Version=1\r\nCRC={zlib.crc32(data)}\r\nReboot=FALSE\r\nBelong=1\r\n"
                 "FileRelate=1\r\n")
open(os.path.join(server, "index.txt"), "w", newline="").write("".join(index))
PY
    "$root/tests/wine/wine-run.sh" "$prefix" "$build/bin/indexpack.exe" \
      "$docroot/bench/index.txt" "$docroot/bench/base100/index.dat" >/dev/null
    $bench idle "$(win "$docroot")" "$url" "$(win "$work")" 20000
    ;;
  esac
done
