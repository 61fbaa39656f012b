# The emulated link of the netns benchmarks, sourced by their scripts. Before it: root, state,
# docroot (what the far nginx serves) and prefix (the Wine prefix moved into the near
# namespace); NETNS_TAG names the namespaces (default updlk<pid>), so scripts of different
# branches never share them.
# The namespaces of the netns runs. Only the middle one holds the bridges, taps, the hub and
# the wirefilter; the host's own interfaces are never touched.
netns_tag=${NETNS_TAG:-updlk$$}
ns_near=$netns_tag-near
ns_far=$netns_tag-far
ns_mid=$netns_tag-mid
netns_dir=$state/netns.$netns_tag
near_ip=10.203.0.1
far_ip=10.203.0.2
wait_for() {  # COMMAND...: up to 5 s
  local i
  for i in $(seq 50); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "netns: timed out waiting for: $*" >&2
  return 1
}
netns_up() {
  local ns d=$netns_dir
  mkdir -p "$d/nginx"
  netns_made=1
  for ns in "$ns_near" "$ns_far" "$ns_mid"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  # Each host's veth peer sits on its own bridge in the middle namespace.
  ip -n "$ns_near" link add venear type veth peer name vnear netns "$ns_mid"
  ip -n "$ns_far" link add vefar type veth peer name vfar netns "$ns_mid"
  ip -n "$ns_near" addr add "$near_ip/24" dev venear
  ip -n "$ns_far" addr add "$far_ip/24" dev vefar
  ip -n "$ns_near" link set venear up
  ip -n "$ns_far" link set vefar up
  for ns in near far; do
    ip -n "$ns_mid" link add "br$ns" type bridge
    ip -n "$ns_mid" link set "v$ns" master "br$ns" up
    ip -n "$ns_mid" link set "br$ns" up
    # The bottleneck: 100 Mbit/s towards each host, a queue of 50 ms.
    ip netns exec "$ns_mid" tc qdisc add dev "v$ns" root tbf rate 100mbit burst 16kb latency 50ms
  done
  # The bridges are joined only through tap A (a hub), the wirefilter and tap B; the wirefilter
  # adds 25 ms each way. It reads commands on stdin, so stdin is a pipe that stays open.
  ip netns exec "$ns_mid" vde_switch --daemon --hub --tap tapa --sock "$d/switch" \
    --pidfile "$d/switch.pid" </dev/null >"$d/switch.log" 2>&1
  wait_for ip -n "$ns_mid" link show tapa
  ip -n "$ns_mid" link set tapa master brnear up
  ip netns exec "$ns_mid" setsid -f sh -c "echo \$\$ >'$d/wirefilter.pid'; sleep infinity |
    exec wirefilter -v '$d/switch:tap://tapb' -d 25" </dev/null >"$d/wirefilter.log" 2>&1
  wait_for ip -n "$ns_mid" link show tapb
  ip -n "$ns_mid" link set tapb master brfar up
  cat >"$d/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
error_log $d/nginx/error.log;
pid $d/nginx/nginx.pid;
events { worker_connections 128; }
http {
  access_log off;
  client_body_temp_path $d/nginx;
  proxy_temp_path $d/nginx;
  fastcgi_temp_path $d/nginx;
  uwsgi_temp_path $d/nginx;
  scgi_temp_path $d/nginx;
  default_type application/octet-stream;
  server { listen $far_ip:8080; root $docroot; }
}
EOF
  ip netns exec "$ns_far" nginx -p "$d/nginx" -c "$d/nginx/nginx.conf"
  # The first packets wait for the neighbour entries to settle.
  wait_for ip netns exec "$ns_near" curl -s -o /dev/null --max-time 0.5 "http://$far_ip:8080/"
}
gone() {  # PID: ended (a zombie that nobody reaps counts as ended)
  [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat")" = Z ]
}
netns_down() {
  local f pid ns d=$netns_dir
  [ -n "$wine_near" ] && "$root/tests/wine/prefix.sh" stop "$prefix"
  wine_near=
  for f in nginx/nginx.pid switch.pid vsftpd.pid; do
    [ -f "$d/$f" ] && kill "$(cat "$d/$f")" 2>/dev/null || true
  done
  # The wirefilter's shell leads its own session: the group is the shell, sleep and wirefilter.
  [ -f "$d/wirefilter.pid" ] && kill -- "-$(cat "$d/wirefilter.pid")" 2>/dev/null || true
  for f in nginx/nginx.pid switch.pid wirefilter.pid; do
    [ -f "$d/$f" ] && pid=$(cat "$d/$f") && wait_for gone "$pid" || true
  done
  for ns in "$ns_near" "$ns_far" "$ns_mid"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$d"
  netns_made=
}

