#!/bin/bash
# Patches and compressed files, each figure beside its reference in the same run:
#   - bytes on the wire of an update, patched beside whole files, and beside the patches
#     `zstd --patch-from` makes for the same pairs at the same level;
#   - the wall time of that update through the real DLL (patch_bench.exe update), patched
#     beside whole, against nginx on loopback;
#   - the DLL's patch application speed under Wine and its peak memory (patch_bench.exe apply);
#   - the compressed transfer of the text tree beside its bytes.
#   bench/patch/run.sh [dll|archive|text]...   (default: all three)
# dll: UpdateDLL.dll and update_launcher.exe of OLD_COMMIT (default 5124670), built from its
# files (git archive) under the work folder, and of this build, both stripped as the release preset ships
# them. archive: one 300 MB resource archive of 3,000 incompressible 100 KB entries, 1 % of them
# replaced. text: 2,000 JSON-like files (about 30 MB), 5 % of them edited.
# Needs the win32 build and the release-linux publisher (cmake --preset release-linux).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/win32
publisher=$root/build/release-linux/bin/update_publisher
work=${PATCH_BENCH_WORK:-/tmp/patch-bench}
old_commit=${OLD_COMMIT:-5124670}
state=$work/servers
prefix=$build/bench-patch-wineprefix
ctl="python3 $root/tests/servers/serverctl.py"
bench="$root/tests/wine/wine-run.sh $prefix $build/bin/patch_bench.exe"
what=${*:-dll archive text}
win() { echo "Z:$1" | tr / '\\'; }

mkdir -p "$work" "$state"
"$root/tests/wine/prefix.sh" create "$prefix"
$ctl start nginx bench_patch --state-dir "$state" --root "$work" >/dev/null
cleanup() {
  $ctl stop bench_patch --state-dir "$state" >/dev/null || true
  "$root/tests/wine/prefix.sh" stop "$prefix"
}
trap cleanup EXIT
url=http://127.0.0.1:$(cat "$state/bench_patch/port")
log=$state/bench_patch/access.log

make_dll_set() {
  local set=$1 old=$work/old-build
  if [ ! -f "$old/build/bin/UpdateDLL.dll" ]; then
    rm -rf "$old"
    mkdir -p "$old"
    git -C "$root" archive "$old_commit" | tar -x -C "$old"
    cmake -S "$old" -B "$old/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$old/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_TESTS=OFF >/dev/null
    cmake --build "$old/build" -j 6 --target UpdateDLL update_launcher >/dev/null
  fi
  mkdir -p "$set/v1/bin" "$set/v2/bin"
  for f in UpdateDLL.dll update_launcher.exe; do
    i686-w64-mingw32-strip -o "$set/v1/bin/$f" "$old/build/bin/$f"
    i686-w64-mingw32-strip -o "$set/v2/bin/$f" "$build/bin/$f"
  done
}

make_data_set() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
kind, root = sys.argv[1], sys.argv[2]
r = random.Random(29)
def write(version, name, data):
    path = os.path.join(root, version, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(data)
if kind == "archive":
    entries = [r.randbytes(100 * 1024) for _ in range(3000)]
    write("v1", "pak/data.pak", b"".join(entries))
    for i in r.sample(range(len(entries)), len(entries) // 100):
        entries[i] = r.randbytes(100 * 1024)
    write("v2", "pak/data.pak", b"".join(entries))
else:
    words = ["sword", "shield", "potion", "dragon", "castle", "quest", "gold", "armor", "level"]
    def record(i, j):
        return ('  {"id": %d, "name": "%s %s", "price": %d, "weight": %.2f, "tags": ["%s", "%s"]}'
                % (i * 1000 + j, r.choice(words), r.choice(words), r.randrange(10000),
                   r.random() * 50, r.choice(words), r.choice(words)))
    files = {}
    for i in range(2000):
        rows = [record(i, j) for j in range(100 + r.randrange(100))]
        files["data/%02d/table%04d.json" % (i % 40, i)] = rows
    for name, rows in files.items():
        write("v1", name, ("[\n" + ",\n".join(rows) + "\n]\n").encode())
    for name in r.sample(sorted(files), len(files) // 20):
        rows = files[name]
        for _ in range(3):
            rows[r.randrange(len(rows))] = record(9, r.randrange(1000))
        rows.insert(r.randrange(len(rows)), record(8, r.randrange(1000)))
    for name, rows in files.items():
        write("v2", name, ("[\n" + ",\n".join(rows) + "\n]\n").encode())
PY
}

# The bytes of the update from v1 to v2: whole files, what the patched tree sends, and the
# CLI's patches of the same pairs at the publisher's level (19 while old and new together are
# up to 32 MiB, else 9); the compressed tree beside its bytes.
report_bytes() {
  python3 - "$1" <<'PY'
import os, subprocess, sys, zlib
set_ = sys.argv[1]
v1, v2, tree = (os.path.join(set_, d) for d in ("v1", "v2", "patched"))
whole = patched = cli = 0
changed = 0
all_bytes = all_zst = 0
for dirpath, _, names in os.walk(v2):
    for n in names:
        new = os.path.join(dirpath, n)
        rel = os.path.relpath(new, v2)
        old = os.path.join(v1, rel)
        size = os.path.getsize(new)
        served = os.path.join(tree, "v2", rel)
        zst = served + ".zst"
        all_bytes += size
        all_zst += os.path.getsize(zst) if os.path.exists(zst) else size
        data = open(new, "rb").read()
        if os.path.exists(old) and open(old, "rb").read() == data:
            continue
        changed += 1
        whole += size
        crc = zlib.crc32(open(old, "rb").read()) if os.path.exists(old) else None
        patch = served + ".%08X.patch" % crc if crc is not None else None
        if patch and os.path.exists(patch):
            patched += os.path.getsize(patch)
        elif os.path.exists(zst):
            patched += os.path.getsize(zst)
        else:
            patched += size
        if crc is not None:
            level = "-19" if size + os.path.getsize(old) <= 32 << 20 else "-9"
            out = subprocess.run(["zstd", "-q", "-c", level, "--patch-from=" + old, new],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            cli += min(len(out), size)
        else:
            cli += size
print("%s: %d changed files, %d bytes whole; patched %d bytes (%.2f %%); zstd --patch-from %d bytes; patched/CLI %.2f"
      % (os.path.basename(set_), changed, whole, patched, 100.0 * patched / whole, cli, patched / cli))
print("%s: every file compressed: %d of %d bytes (%.1f %%)"
      % (os.path.basename(set_), all_zst, all_bytes, 100.0 * all_zst / all_bytes))
PY
}

# Bytes nginx sent since the log had `from` bytes.
sent_since() { tail -c +"$(( $1 + 1 ))" "$log" | awk '{b += $10} END {print b + 0}'; }

# One update of a copy of v1 from TREE through the DLL of this build.
timed_update() {
  local set=$1 tree=$2 client=$work/client down=$work/down before
  rm -rf "$client" "$down"
  cp -r "$set/v1" "$client"
  mkdir -p "$client/log" "$down"
  before=$(stat -c %s "$log" 2>/dev/null || echo 0)
  local rel=${set#"$work"/}
  $bench update "$(win "$build/bin/UpdateDLL.dll")" "$url/$rel/$tree/" "$(win "$client")" \
    "$(win "$down")" | head -n 1 | tr '\n' ' '
  echo "$(sent_since "$before") bytes sent ($tree)"
  diff -r -q -x log -x version.cfg "$set/v2" "$client" >/dev/null || echo "  the client differs from v2!"
}

for w in $what; do
  set=$work/$w
  rm -rf "$set"
  mkdir -p "$set"
  echo "== $w"
  if [ "$w" = dll ]; then make_dll_set "$set"; else make_data_set "$w" "$set"; fi
  "$publisher" publish --client "$set/v1" --tree "$set/patched" --version 1 --patches 0 >/dev/null
  start=$(date +%s.%N)
  "$publisher" publish --client "$set/v2" --tree "$set/patched" --version 2 --compress
  echo "publish with patches and compressed forms: $(echo "$(date +%s.%N) - $start" | bc) s"
  "$publisher" publish --client "$set/v1" --tree "$set/whole" --version 1 --patches 0 >/dev/null
  "$publisher" publish --client "$set/v2" --tree "$set/whole" --version 2 --patches 0 >/dev/null
  "$publisher" verify --tree "$set/patched" >/dev/null
  report_bytes "$set"
  timed_update "$set" whole
  timed_update "$set" patched
  if [ "$w" = archive ]; then
    base=$set/v1/pak/data.pak
    crc=$(python3 -c "import zlib,sys; print('%08X' % zlib.crc32(open(sys.argv[1],'rb').read()))" "$base")
    new=$set/v2/pak/data.pak
    newcrc=$(python3 -c "import zlib,sys; print(zlib.crc32(open(sys.argv[1],'rb').read()))" "$new")
    echo "patch application under Wine (the DLL's decoder, base mapped, result mapped):"
    $bench apply "$(win "$base")" "$(win "$set/patched/v2/pak/data.pak.$crc.patch")" \
      "$(win "$work/applied.pak")" "$(stat -c %s "$new")" "$newcrc" 3
    cmp -s "$work/applied.pak" "$new" && echo "the result is v2's archive" || echo "the result differs!"
    rm -f "$work/applied.pak"
  fi
done
