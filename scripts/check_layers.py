#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it in the layer order.

The engine is built in layers; each folder under src/ may include only
itself and the folders listed before it. Run with no arguments to check
src/, or with --root DIR to check another tree (the check's own test does).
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
    ["python"],
]

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"/]+)/[^"]*"', re.M)


def rank_of(folder):
    for rank, names in enumerate(LAYERS):
        if folder in names:
            return rank
    return None


def check(root):
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc") or not path.is_file():
            continue
        folder = path.relative_to(root).parts[0]
        rank = rank_of(folder)
        if rank is None:
            problems.append(f"{path}: folder `{folder}` has no place in the layer order")
            continue
        for match in INCLUDE.finditer(path.read_text(encoding="utf-8", errors="replace")):
            target = match.group(1)
            target_rank = rank_of(target)
            if target_rank is None:
                continue  # not one of ours (a system or third-party header)
            if target_rank > rank or (target_rank == rank and target != folder):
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
