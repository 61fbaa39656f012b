#!/bin/bash
# The HTTP client's benchmarks, each beside curl in the same run, on loopback only.
#   bench/http/run.sh [limit|throughput|paced|many|nolimit|stop|https|link]...   (default: all)
# link: an emulated internet link, a loopback relay (delay_relay.py) that adds 50 ms to every
# round trip and to every new connection; the kernel here has no netem.
# Needs the win32 build (http_bench.exe); makes a Wine prefix of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/win32
state=$build/bench-servers
# Its own prefix: the tests' one belongs to ctest, and "stop" below ends every program in it.
prefix=$build/bench-wineprefix
ctl="python3 $root/tests/servers/serverctl.py"
bench="$root/tests/wine/wine-run.sh $prefix $build/bin/http_bench.exe"
out=$state/out
what=${*:-limit throughput paced many nolimit stop https link}

"$root/tests/wine/prefix.sh" create "$prefix"
mkdir -p "$state"
$ctl start nginx bench_nginx --state-dir "$state" >/dev/null
$ctl start script bench_fault --state-dir "$state" -- http_fault_server.py >/dev/null
relay_pid=
cleanup() {
  $ctl stop bench_nginx --state-dir "$state"
  $ctl stop bench_fault --state-dir "$state"
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  "$root/tests/wine/prefix.sh" stop "$prefix"
}
trap cleanup EXIT
nginx=http://127.0.0.1:$(cat "$state/bench_nginx/port")
fault=http://127.0.0.1:$(cat "$state/bench_fault/port")
docroot=$(cat "$state/bench_nginx/docroot")
winout=$(echo "Z:$out" | tr / '\\')
mkdir -p "$out"
make_file() { [ -f "$docroot/$1" ] || head -c "$2" /dev/urandom >"$docroot/$1"; }

# CPU seconds of the Wine server of this prefix (the bench's own CPU comes from time).
# Its working folder is named after the prefix's device and inode.
wineserver_pid() {
  local dir
  dir=$(printf "server-%x-%x" $(stat -c '%d %i' "$prefix"))
  for p in $(pgrep wineserver); do
    case $(readlink "/proc/$p/cwd") in */"$dir") echo "$p"; return ;; esac
  done
}
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }

fetch() {  # URL NAME [LIMIT]: into a fresh file, so no old file's deletion is timed
  rm -f "$out/$2"
  $bench fetch "$1" "$winout\\$2" ${3:-}
}
curl_rate() {  # URL [curl options]: achieved rate in B/s
  local url=$1; shift
  curl -s -o "$out/curl.bin" -w '%{size_download} %{time_total}\n' "$@" "$url" |
    awk '{printf "curl bytes %d seconds %.3f rate %.0f B/s\n", $1, $2, $1 / $2}'
}

for w in $what; do
  case $w in
  limit)
    make_file five.bin 5120000
    make_file fifty.bin 52428800
    echo "== speed limit: 5 MB at 100 KiB/s, 50 MB at 1 MiB/s"
    fetch "$nginx/five.bin" five.bin 102400
    curl_rate "$nginx/five.bin" --limit-rate 102400
    fetch "$nginx/fifty.bin" fifty.bin 1048576
    curl_rate "$nginx/fifty.bin" --limit-rate 1048576
    ;;
  throughput)
    make_file big.bin 209715200
    echo "== default limit (10485760 B/s), 200 MB; CPU seconds include the Wine server's"
    ws=$(wineserver_pid)
    before=$(cpu_of "$ws")
    rm -f "$out/big.bin"
    /usr/bin/time -f "bench cpu %U %S" $bench fetch "$nginx/big.bin" "$winout\\big.bin" 2>&1
    echo "wineserver cpu $(awk -v a="$before" -v b="$(cpu_of "$ws")" 'BEGIN{print b - a}')"
    /usr/bin/time -f "curl cpu %U %S" curl -s -o "$out/curl.bin" --limit-rate 10485760 \
      -w 'curl seconds %{time_total} rate %{speed_download}\n' "$nginx/big.bin" 2>&1
    cmp "$docroot/big.bin" "$out/big.bin" && echo "identical"
    ;;
  paced)
    echo "== paced sender: 20 MB/s in 1 KiB writes, 100 MB; then behind a 50 ms relay"
    fetch "$fault/paced/20971520/104857600/bench" paced.bin 4294967295
    curl_rate "$fault/paced/20971520/104857600/curl"
    relay_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    python3 "$root/bench/http/delay_relay.py" --port "$relay_port" \
      --target-port "$(cat "$state/bench_fault/port")" --lifetime 120 &
    relay_pid=$!
    sleep 0.5
    fetch "http://127.0.0.1:$relay_port/paced/20971520/104857600/relay" paced.bin 4294967295
    curl_rate "http://127.0.0.1:$relay_port/paced/20971520/104857600/curlrelay"
    kill "$relay_pid"; relay_pid=
    ;;
  many)
    mkdir -p "$docroot/small"
    for i in $(seq 0 999); do [ -f "$docroot/small/$i" ] || head -c 1024 /dev/urandom >"$docroot/small/$i"; done
    mkdir -p "$out/small"
    echo "== 1,000 files of 1 KB, one Download each"
    $bench many "$nginx/small/" 1000 "$winout\\small"
    for i in $(seq 0 999); do
      curl -s -o "$out/small/c$i" -w '%{time_total}\n' "$nginx/small/$i"
    done | sort -n | awk '{v[NR]=$1} END {printf "curl one by one: median %.2f ms\n", v[int(NR/2)+1]*1000}'
    ;;
  nolimit)
    make_file huge.bin 1073741824
    echo "== no effective limit, 1 GB"
    fetch "$nginx/huge.bin" huge.bin 4294967295
    $bench raw "$(cat "$state/bench_nginx/port")" /huge.bin
    curl_rate "$nginx/huge.bin"
    rm -f "$out/huge.bin"
    ;;
  https)
    # The test certificates, their root trusted in this prefix only, nginx with TLS.
    python3 "$root/tests/servers/make_test_pki.py" "$state/pki" >/dev/null
    "$root/tests/wine/wine-run.sh" "$prefix" "$build/bin/trust_test_ca.exe" \
      "$(echo "Z:$state/pki/root.der" | tr / '\\')" "Updater Test Root"
    $ctl start nginx-tls bench_tls --state-dir "$state" -- --pki "$state/pki" --root "$docroot" >/dev/null
    tls_port=$(awk '$1=="good"{print $2}' "$state/bench_tls/ports")
    plain_port=$(awk '$1=="plain"{print $2}' "$state/bench_tls/ports")
    make_file huge.bin 1073741824
    echo "== 1 GB over HTTPS, over HTTP from the same nginx, and curl over HTTPS; CPU seconds"
    ws=$(wineserver_pid)
    for url in "https://localhost:$tls_port/huge.bin" "http://localhost:$plain_port/huge.bin"; do
      before=$(cpu_of "$ws")
      rm -f "$out/huge.bin"
      /usr/bin/time -f "bench cpu %U %S" $bench fetch "$url" "$winout\\huge.bin" 4294967295 2>&1
      echo "wineserver cpu $(awk -v a="$before" -v b="$(cpu_of "$ws")" 'BEGIN{print b - a}')"
      cmp "$docroot/huge.bin" "$out/huge.bin" && echo "identical"
    done
    /usr/bin/time -f "curl cpu %U %S" curl -s -o "$out/curl.bin" --cacert "$state/pki/root.pem" \
      -w 'curl seconds %{time_total} rate %{speed_download}\n' "https://localhost:$tls_port/huge.bin" 2>&1
    rm -f "$out/huge.bin" "$out/curl.bin"
    echo "== connection set-up, 50 each"
    $bench handshake localhost "$tls_port" 50
    curl -s -o /dev/null --cacert "$state/pki/root.pem" -w 'curl tls handshake %{time_appconnect} s (connect %{time_connect} s)\n' \
      "https://localhost:$tls_port/five.bin" || true
    $ctl stop bench_tls --state-dir "$state"
    ;;
  link)
    relay_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    python3 "$root/bench/http/delay_relay.py" --port "$relay_port" --delay 0.05 \
      --handshake-delay 0.05 --target-port "$(cat "$state/bench_nginx/port")" --lifetime 900 &
    relay_pid=$!
    sleep 0.5
    relay=http://127.0.0.1:$relay_port
    mkdir -p "$docroot/small" "$docroot/mixed" "$out/small" "$out/mixed"
    for i in $(seq 0 999); do [ -f "$docroot/small/$i" ] || head -c 1024 /dev/urandom >"$docroot/small/$i"; done
    # 2,000 mixed files: mostly small, some of tens and hundreds of KB (about 60 MB in all).
    for i in $(seq 0 1999); do
      [ -f "$docroot/mixed/$i" ] || head -c $(( (i % 10 == 0) ? 262144 + i * 17 : (i % 3 == 0 ? 20000 + i : 2000 + i) )) /dev/urandom >"$docroot/mixed/$i"
    done
    curl_one() {  # PREFIX COUNT OUTDIR: every URL on one curl command line, one connection
      local args=() i
      for i in $(seq 0 $(($2 - 1))); do args+=(-o "$3/c$i" "$1$i"); done
      curl -s -w '%{num_connects}\n' "${args[@]}" | awk '{c += $1} END {printf "curl connections %d\n", c}'
    }
    for set in "small 1000" "mixed 2000"; do
      read -r name count <<<"$set"
      echo "== $count $name files over the 50 ms link: one connection, a new one per file, curl"
      $bench many "$relay/$name/" "$count" "$winout\\$name"
      [ "$name" = small ] && $bench many "$relay/$name/" 200 "$winout\\$name" fresh
      start=$(date +%s.%N)
      curl_one "$relay/$name/" "$count" "$out/$name"
      awk -v s="$start" -v e="$(date +%s.%N)" -v n="$count" 'BEGIN {printf "curl one connection: %.2f ms per file, %.2f s\n", (e - s) * 1000 / n, e - s}'
    done
    make_file hundred.bin 104857600
    echo "== 100 MB over the 50 ms link"
    fetch "$relay/hundred.bin" hundred.bin 4294967295
    curl_rate "$relay/hundred.bin"
    kill "$relay_pid"; relay_pid=
    ;;
  stop)
    echo "== Stop during the body, 20 times"
    $bench stop "$fault/paced/1048576/104857600/stop" "$winout\\stop.bin" 20
    ;;
  esac
done
