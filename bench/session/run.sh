#!/bin/bash
# Whole update runs through the real DLL against nginx on loopback, with curl beside them.
#   bench/session/run.sh [full|full-apart|cancel|idle|tree|tree-repeated|signed|mirrors]...   (default:
#   all but full-apart, the full update with its downloads on another file system, /dev/shm)
# Needs the win32 build (session_bench.exe); makes a Wine prefix of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/win32
state=$build/bench-servers
# Its own prefix: the tests' one belongs to ctest, and "stop" below ends every program in it.
prefix=$build/bench-wineprefix
ctl="python3 $root/tests/servers/serverctl.py"
bench="$root/tests/wine/wine-run.sh $prefix $build/bin/session_bench.exe"
what=${*:-full cancel idle tree tree-repeated signed mirrors}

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

for w in $what; do
  rm -rf "$work" "$docroot/bench"
  case $w in
  full)
    $bench full "$(win "$docroot")" "$url" "$(win "$work")" 500 300
    urls=()
    for i in $(seq 0 499); do urls+=(-o /dev/null "$url/bench/base100/f$i.dat"); done
    curl -s -w '' "${urls[@]}" -w '%{time_total}\n' | awk '{t += $1} END {printf "curl, the same 500 files one after another: %.0f ms\n", t * 1000}'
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
