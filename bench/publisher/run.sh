#!/bin/bash
# The publisher on client folders of many small files: publish and verify of each size in
# the same run, and the ratio of the times between the largest and the smallest size (linear
# work gives about the ratio of the sizes).
#   bench/publisher/run.sh [PUBLISHER] [FILES...]
#   (default: build/release-linux/bin/update_publisher, 20000 and 100000 files)
# A PUBLISHER ending in .exe runs under Wine in a prefix of its own beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=${1:-$root/build/release-linux/bin/update_publisher}
shift || true
sizes=${*:-20000 100000}
[ -x "$tool" ] || { echo "no publisher at $tool (cmake --preset release-linux && cmake --build build/release-linux)" >&2; exit 2; }
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
work=$(mktemp -d "${TMPDIR:-/tmp}/publisher-bench.XXXXXX")
run=("$tool")
path() { printf '%s' "$1"; }
if [[ $tool == *.exe ]]; then
  prefix=$(dirname "$(dirname "$tool")")/bench-wineprefix
  "$root/tests/wine/prefix.sh" create "$prefix"
  run=("$root/tests/wine/wine-run.sh" "$prefix" "$tool")
  path() { printf 'Z:%s' "$1" | tr / '\\'; }
  trap 'rm -rf "$work"; "$root/tests/wine/prefix.sh" stop "$prefix"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi

# A client of N files, 100 to a folder in two levels, 1 to 200 bytes each (and one rules
# file excluding every hundredth, so the rules are matched against every path).
make_client() {
  python3 - "$1" "$2" <<'EOF'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "data%03d" % (i // 10000), "set%03d" % (i // 100 % 100))
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%06d.dat" % i), "wb") as f:
        f.write((b"%d," % i) * (1 + i % 40))
EOF
  printf 'exclude **/file*00.dat\nreboot data000/set000/*\n' >"$1.rules"
}

seconds() { python3 -c 'import time; print(time.monotonic())'; }
declare -A publish verify
for n in $sizes; do
  client=$work/client$n
  make_client "$client" "$n"
  start=$(seconds)
  "${run[@]}" publish --client "$(path "$client")" --tree "$(path "$work/tree$n")" --version 1 \
    --rules "$(path "$client.rules")" >/dev/null
  mid=$(seconds)
  "${run[@]}" verify --tree "$(path "$work/tree$n")" >/dev/null
  end=$(seconds)
  publish[$n]=$(python3 -c "print('%.2f' % ($mid - $start))")
  verify[$n]=$(python3 -c "print('%.2f' % ($end - $mid))")
  printf '%7d files: publish %6.2f s, verify %6.2f s\n' "$n" "${publish[$n]}" "${verify[$n]}"
  rm -rf "$client" "$work/tree$n"
done
set -- $sizes
small=$1
large=${!#}
python3 -c "print('%d / %d files (%.1fx): publish %.2fx the time, verify %.2fx' % ($large, $small, $large / $small, ${publish[$large]} / max(${publish[$small]}, 0.01), ${verify[$large]} / max(${verify[$small]}, 0.01)))"
