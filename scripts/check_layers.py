#!/usr/bin/env python3
"""Fails when an include in src/ runs up the floors of scripts/layers.txt.

usage: check_layers.py [ROOT]   (ROOT: the repository, by default the one holding this script)
Prints each upward include as FILE:LINE: FROM (floor N) includes TO (floor M), and each folder
of src/ that the table does not name; exit status 1 when there is any.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')


def read_floors(table):
    floors = {}
    for number, line in enumerate(table.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if not line[0].isdigit() or len(line) < 2:
            sys.exit(f"{table}:{number}: expected a floor number and its folders")
        for folder in line[1:]:
            floors[folder] = int(line[0])
    return floors


def problems(root):
    floors = read_floors(root / "scripts" / "layers.txt")
    src = root / "src"
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if folder not in floors:
            yield f"src/{folder}: a folder the layer table does not name"
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c", ".inc") or not path.is_file():
            continue
        own = path.relative_to(src).parts[0]
        if own not in floors:
            continue
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) not in floors:
                continue
            target = match.group(1)
            if floors[target] > floors[own]:
                yield (f"{path.relative_to(root)}:{number}: {own} (floor {floors[own]}) "
                       f"includes {target} (floor {floors[target]})")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    found = list(problems(root.resolve()))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layers of scripts/layers.txt", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
