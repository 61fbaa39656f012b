#!/bin/bash
# Update runs of many files through the launcher tool and the real DLL under Wine, each beside
# its reference in the same run (three alternating rounds, medians; bench/many/many_bench.py).
#   bench/many/run.sh [link|loopback|pace|mirrors|connections]...   (default: all)
#   link: on the emulated 50 ms / 100 Mbit/s link of bench/http/netns.sh, 2,000 mixed files and
#     1,000 x 1 KiB beside aria2c -j 8 and curl on one connection; 100 MB beside curl.
#   loopback: 1,000 x 1 KiB, ms per file, beside curl; 500 files / 300 MiB beside curl + cp.
#   pace: 40 MB in 8 files at 2,000,000 B/s: worst 100 ms and 1 s windows, the average, the
#     meter's error (Update_GetCurSpeed as the launcher shows it) against the bytes on disk.
#   mirrors: 200 x 1 MiB with two nginx mirrors listed, the launcher's server stopping to
#     answer after half the files beside it serving them all.
#   connections: the first 500 mixed files on the link with "Connections=N" listed, N = CONNECTIONS
#     (default "1 2 4 6 8"); the DLL's own number must be the highest while this runs (DLL).
# Needs the win32 build and a native publisher (PUBLISHER, default build/host's); root for the
# namespaces. DLL names another UpdateDLL.dll to measure (one built with a higher default
# number of transfers, say). Makes a Wine prefix and server folder of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/win32
state=$build/many-bench-servers
prefix=$build/many-bench-wineprefix
publisher=${PUBLISHER:-$root/build/host/bin/update_publisher}
ctl="python3 $root/tests/servers/serverctl.py"
what=${*:-loopback pace mirrors link connections}
export NETNS_TAG=mbench$$

for c in aria2c curl "$publisher"; do
  command -v "$c" >/dev/null || { echo "$c is missing (bash scripts/dev setup)"; exit 1; }
done
"$root/tests/wine/prefix.sh" create "$prefix"
mkdir -p "$state"
$ctl start nginx many_nginx --state-dir "$state" >/dev/null
docroot=$(cat "$state/many_nginx/docroot")
netns_made=
wine_near=
cleanup() {
  [ -n "$netns_made" ] && netns_down
  for s in many_nginx many_mirror many_fault; do
    [ -f "$state/$s/pid" ] && $ctl stop $s --state-dir "$state"
  done
  "$root/tests/wine/prefix.sh" stop "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
. "$root/bench/http/netns.sh"

nginx=http://127.0.0.1:$(cat "$state/many_nginx/port")
bench() {
  python3 "$root/bench/many/many_bench.py" --bin "$build/bin" --publisher "$publisher" \
    --prefix "$prefix" --wine-run "$root/tests/wine/wine-run.sh" --docroot "$docroot" \
    --work "$state/work" ${DLL:+--dll "$DLL"} "$@"
}
# The far nginx across the emulated link, the Wine server in the near namespace.
on_link() {
  netns_up
  wine_near=1
  ip netns exec "$ns_near" "$root/tests/wine/prefix.sh" create "$prefix"
  echo "== round trip near to far (ping, 20 of them)"
  ip netns exec "$ns_near" ping -q -c 20 -i 0.1 "$far_ip" | tail -1
  bench --near "ip netns exec $ns_near" "$@"
  netns_down
  "$root/tests/wine/prefix.sh" create "$prefix"
}

echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg): other work shares this machine"
for w in $what; do
  echo "== $w"
  case $w in
  loopback) bench loopback "$nginx/" ;;
  pace) bench pace "$nginx/" ;;
  mirrors)
    $ctl start nginx many_mirror --host 127.0.0.2 --state-dir "$state" -- --root "$docroot" >/dev/null
    $ctl start script many_fault --host 127.0.0.3 --state-dir "$state" -- mirror_fault_server.py \
      --root "$docroot" >/dev/null
    bench mirrors "http://127.0.0.3:$(cat "$state/many_fault/port")" \
      "http://127.0.0.2:$(cat "$state/many_mirror/port")/" "$nginx/"
    ;;
  link) on_link link "http://$far_ip:8080/" ;;
  connections) on_link connections "http://$far_ip:8080/" ${CONNECTIONS:-1 2 4 6 8} ;;
  *) echo "unknown benchmark $w"; exit 2 ;;
  esac
done
echo "== load $(cut -d' ' -f1-3 /proc/loadavg)"
