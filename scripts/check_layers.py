#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it in the layer order.

The engine is built in layers; each folder under src/ may include only
itself and the folders listed before it, and a folder with an allow-list
(the Python layer) only itself and the folders on its list. Run with no
arguments to check src/, or with --root DIR to check another tree (the
check's own test does).
"""
import argparse
import pathlib
import re
import sys

# Lowest first. Folders on one line form one layer: they may not include
# each other.
LAYERS = [
    ["lib"],
    ["json"],
    ["encoding"],
    ["distinct"],
    ["contract"],
    ["execution"],
    ["evidence"],
    ["diff", "analysis", "review"],
    ["api"],
    ["python"],
]

# Folders that may include only these folders below them (and themselves):
# the Python layer reaches the engine through its front door alone.
ONLY = {
    "python": ["api", "lib"],
}

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"/]+)/[^"]*"', re.M)


def rank_of(folder):
    for rank, names in enumerate(LAYERS):
        if folder in names:
            return rank
    return None


def may_include(folder, target):
    if target == folder:
        return True
    if folder in ONLY:
        return target in ONLY[folder]
    return rank_of(target) < rank_of(folder)


def check(root):
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc") or not path.is_file():
            continue
        folder = path.relative_to(root).parts[0]
        if rank_of(folder) is None:
            problems.append(f"{path}: folder `{folder}` has no place in the layer order")
            continue
        for match in INCLUDE.finditer(path.read_text(encoding="utf-8", errors="replace")):
            target = match.group(1)
            if rank_of(target) is None:
                continue  # not one of ours (a system or third-party header)
            if not may_include(folder, target):
                line = path.read_text(encoding="utf-8", errors="replace")[: match.start()].count("\n") + 1
                problems.append(f"{path}:{line}: `{folder}` may not include `{match.group(1)}/...`")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=str(pathlib.Path(__file__).resolve().parent.parent / "src"))
    args = parser.parse_args()
    problems = check(pathlib.Path(args.root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
