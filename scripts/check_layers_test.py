#!/usr/bin/env python3
"""The layer check on scratch trees: a clean tree passes, a planted upward include and an
unlisted folder fail with their place named, and the repository itself passes."""
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE / "check_layers.py"
TABLE = "1 common\n2 env net  # one floor\n3 index\n"


def run(root):
    result = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
    return result.returncode, result.stdout


def tree(root, files):
    (root / "scripts").mkdir()
    (root / "scripts" / "layers.txt").write_text(TABLE)
    for name, text in files.items():
        (root / "src" / name).parent.mkdir(parents=True, exist_ok=True)
        (root / "src" / name).write_text(text)
    return root


CLEAN = {
    "common/text.h": "#pragma once\n",
    "env/log.h": '#include "common/text.h"\n#include "net/socket.h"\n#include <windows.h>\n',
    "net/socket.h": '#include "common/text.h"\n',
    "index/crc.cpp": '#include "index/crc.h"\n#include "env/log.h"\n#include "update_api.h"\n',
}

CASES = [
    # (why, extra files, expected exit status, text the report must hold)
    ("the clean tree passes", {}, 0, ""),
    ("a planted upward include fails and names its line",
     {"env/path.cpp": '#include "env/path.h"\n\n  #include "index/crc.h"\n'}, 1,
     "src/env/path.cpp:3: env (floor 2) includes index (floor 3)"),
    ("the lowest floor includes nothing above it",
     {"common/limits.h": '#include "net/socket.h"\n'}, 1,
     "src/common/limits.h:1: common (floor 1) includes net (floor 2)"),
    ("a folder the table does not name fails", {"tools/x.cpp": "\n"}, 1,
     "src/tools: a folder the layer table does not name"),
]


def main():
    failures = 0
    for why, extra, status, text in CASES:
        with tempfile.TemporaryDirectory(prefix="layers_") as scratch:
            got, out = run(tree(pathlib.Path(scratch), {**CLEAN, **extra}))
        if got != status or text not in out:
            print(f"FAIL {why}: status {got}, report:\n{out}")
            failures += 1
    got, out = run(HERE.parent)
    if got != 0:
        print(f"FAIL the repository's own tree:\n{out}")
        failures += 1
    print(f"{len(CASES) + 1 - failures} of {len(CASES) + 1} layer check cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
