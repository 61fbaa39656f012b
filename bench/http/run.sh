#!/bin/bash
# The HTTP client's benchmarks, each beside curl in the same run, on loopback only.
#   bench/http/run.sh [limit|pace|throughput|paced|many|nolimit|stop|https|link|netns|ftpnetns]...
#   (default: all)
# pace: 40 MB at a limit of 2,000,000 B/s, the file's growth and the meter sampled by the
# client: the worst 100 ms and 1 s windows, the average and the meter's error. With
# PACE_BEFORE=<git ref> (e.g. main) the same bench is built against that commit's client too
# (build/win32/pace-before) and both run in alternate rounds (PACE_ROUNDS, default 3).
# link: a loopback relay (delay_relay.py) that adds 50 ms to every round trip and to every new
# connection.
# netns: an emulated internet link between network namespaces the run makes and removes: near
# (the Wine programs and curl) and far (nginx), joined through a third one by a wirefilter
# that delays each way by 25 ms (the kernel here has no netem) and a tbf qdisc of 100 Mbit/s
# on each side. Needs vde2 and ping (scripts/dev setup installs them).
# ftpnetns: the same link to vsftpd in the far namespace: 200 small files with one FTP session
# and with one login per file (bench/ftp/ftp_bench.cpp "many"), in the same run.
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
what=${*:-limit pace throughput paced many nolimit stop https link netns ftpnetns}

"$root/tests/wine/prefix.sh" create "$prefix"
mkdir -p "$state"
$ctl start nginx bench_nginx --state-dir "$state" >/dev/null
$ctl start script bench_fault --state-dir "$state" -- http_fault_server.py >/dev/null
relay_pid=
netns_made=
wine_near=
cleanup() {
  $ctl stop bench_nginx --state-dir "$state"
  $ctl stop bench_fault --state-dir "$state"
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  [ -n "$netns_made" ] && netns_down
  "$root/tests/wine/prefix.sh" stop "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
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

# The files of the link runs: 1,000 of 1 KB; 2,000 mixed, mostly small, some of tens and hundreds
# of KB (about 60 MB in all); one of 100 MB.
make_link_files() {
  mkdir -p "$docroot/small" "$docroot/mixed" "$out/small" "$out/mixed"
  for i in $(seq 0 999); do [ -f "$docroot/small/$i" ] || head -c 1024 /dev/urandom >"$docroot/small/$i"; done
  for i in $(seq 0 1999); do
    [ -f "$docroot/mixed/$i" ] || head -c $(( (i % 10 == 0) ? 262144 + i * 17 : (i % 3 == 0 ? 20000 + i : 2000 + i) )) /dev/urandom >"$docroot/mixed/$i"
  done
  make_file hundred.bin 104857600
}

# SERVER LINK [COMMAND...]: the small and mixed sets and the 100 MB file from SERVER, by the
# client over one connection, by a new client per file (200 small ones) and by curl with every
# URL on one command line; each program runs under COMMAND (the near namespace).
link_runs() {
  local server=$1 link=$2 set name count start i
  shift 2
  make_link_files
  for set in "small 1000" "mixed 2000"; do
    read -r name count <<<"$set"
    echo "== $count $name files over $link: one connection, a new one per file, curl"
    "$@" $bench many "$server/$name/" "$count" "$winout\\$name"
    [ "$name" = small ] && "$@" $bench many "$server/$name/" 200 "$winout\\$name" fresh
    local args=()
    for i in $(seq 0 $((count - 1))); do args+=(-o "$out/$name/c$i" "$server/$name/$i"); done
    start=$(date +%s.%N)
    "$@" curl -s -w '%{num_connects}\n' "${args[@]}" | awk '{c += $1} END {printf "curl connections %d\n", c}'
    awk -v s="$start" -v e="$(date +%s.%N)" -v n="$count" 'BEGIN {printf "curl one connection: %.2f ms per file, %.2f s\n", (e - s) * 1000 / n, e - s}'
  done
  echo "== 100 MB over $link"
  rm -f "$out/hundred.bin"
  "$@" $bench fetch "$server/hundred.bin" "$winout\\hundred.bin" 4294967295
  cmp "$docroot/hundred.bin" "$out/hundred.bin" && echo "identical"
  "$@" curl -s -o "$out/curl.bin" -w '%{size_download} %{time_total}\n' "$server/hundred.bin" |
    awk '{printf "curl bytes %d seconds %.3f rate %.0f B/s\n", $1, $2, $1 / $2}'
}

# The emulated link's namespaces (netns_up, netns_down).
. "$root/bench/http/netns.sh"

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
  pace)
    make_file forty.bin 40000000
    benches=("$build/bin/http_bench.exe")
    if [ -n "${PACE_BEFORE:-}" ]; then
      # The reference: that commit's sources with this bench program, its client only.
      ref=$build/pace-before
      rm -rf "$ref/src"
      mkdir -p "$ref/src"
      git -C "$root" archive "$PACE_BEFORE" | tar -x -C "$ref/src"
      cp "$root/bench/http/http_bench.cpp" "$ref/src/bench/http/"
      cmake -S "$ref/src" -B "$ref/build" -G Ninja -DUPDATER_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$ref/src/cmake/mingw-i686.cmake" >/dev/null
      cmake --build "$ref/build" --target http_bench -j 8 >/dev/null
      benches+=("$ref/build/bin/http_bench.exe")
    fi
    for round in $(seq "${PACE_ROUNDS:-3}"); do
      for exe in "${benches[@]}"; do
        case $exe in "$build"/pace-before/*) name="before ($PACE_BEFORE)" ;; *) name="this tree" ;; esac
        echo "== 40 MB at 2,000,000 B/s, round $round: $name"
        "$root/tests/wine/wine-run.sh" "$prefix" "$exe" pace "$nginx/forty.bin" "$winout\\forty.bin" 2000000
      done
    done
    curl_rate "$nginx/forty.bin" --limit-rate 2000000
    rm -f "$out/forty.bin" "$out/curl.bin"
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
    link_runs "http://127.0.0.1:$relay_port" "the 50 ms relay"
    kill "$relay_pid"; relay_pid=
    ;;
  netns)
    for c in vde_switch wirefilter ping; do
      command -v "$c" >/dev/null || { echo "netns: $c is missing (bash scripts/dev setup)"; exit 1; }
    done
    netns_up
    # Wine creates sockets in its server, so the server moves into the near namespace
    # (create ends the one running outside).
    wine_near=1
    ip netns exec "$ns_near" "$root/tests/wine/prefix.sh" create "$prefix"
    echo "== round trip near to far (ping, 20 of them)"
    ip netns exec "$ns_near" ping -q -c 20 -i 0.1 "$far_ip" | tail -1
    link_runs "http://$far_ip:8080" "the namespace link (25 ms each way, 100 Mbit/s)" \
      ip netns exec "$ns_near"
    netns_down
    "$root/tests/wine/prefix.sh" create "$prefix"
    ;;
  ftpnetns)
    for c in vde_switch wirefilter ping vsftpd; do
      command -v "$c" >/dev/null || { echo "ftpnetns: $c is missing (bash scripts/dev setup)"; exit 1; }
    done
    netns_up
    wine_near=1
    ip netns exec "$ns_near" "$root/tests/wine/prefix.sh" create "$prefix"
    ftproot=$netns_dir/ftproot
    mkdir -p "$ftproot" "$netns_dir/empty" "$out/ftpmany"
    for i in $(seq 0 199); do head -c 2000 /dev/urandom >"$ftproot/f$i.bin"; done
    printf '%s\n' listen=YES listen_ipv6=NO "listen_address=$far_ip" listen_port=2121 \
      background=NO seccomp_sandbox=NO "secure_chroot_dir=$netns_dir/empty" anonymous_enable=YES \
      "anon_root=$ftproot" no_anon_password=YES local_enable=NO write_enable=NO pasv_enable=YES \
      "pasv_address=$far_ip" max_clients=50 max_per_ip=50 >"$netns_dir/vsftpd.conf"
    ip netns exec "$ns_far" setsid -f sh -c \
      "echo \$\$ >'$netns_dir/vsftpd.pid'; exec vsftpd '$netns_dir/vsftpd.conf'" \
      </dev/null >"$netns_dir/vsftpd.log" 2>&1
    wait_for ip netns exec "$ns_near" curl -s -o /dev/null --max-time 3 "ftp://$far_ip:2121/f0.bin"
    echo "== 200 files of 2 KB over FTP on the namespace link (25 ms each way)"
    ip netns exec "$ns_near" "$root/tests/wine/wine-run.sh" "$prefix" "$build/bin/ftp_bench.exe" \
      many "ftp://$far_ip:2121/" 200 "$(echo "Z:$out/ftpmany/" | tr / '\\')"
    netns_down
    "$root/tests/wine/prefix.sh" create "$prefix"
    ;;
  stop)
    echo "== Stop during the body, 20 times"
    $bench stop "$fault/paced/1048576/104857600/stop" "$winout\\stop.bin" 20
    ;;
  esac
done
