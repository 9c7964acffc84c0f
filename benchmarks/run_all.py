"""Runs every benchmark script of this folder and prints one table.

Each script runs in its own interpreter with --records and reports its
cases; every baseline is measured in the same run as the module. The
header names the instruction-set level the module's hot loops run at
(CORBELWICK_SIMD=baseline|avx2|avx512 caps it).

Columns: the work; our time and the baseline's (each the best of a few
runs); ratio = baseline time / our time (above 1 when the module is faster);
rows per second of the module; peak memory = how far the process's peak
resident memory rose during our call.

    PYTHONPATH=build/dev python3 benchmarks/run_all.py [script ...]

With script names (as `validate` or `validate.py`), only those run.
"""

import argparse
import json
import os
import platform
import subprocess
import sys

from _common import cap_note, dispatch_level

HERE = os.path.dirname(os.path.abspath(__file__))


def available():
    own = os.path.basename(__file__)
    return sorted(f for f in os.listdir(HERE) if f.endswith(".py") and not f.startswith("_") and f != own)


def parse_args():
    # Parsed before the module is imported, so that --help works where the
    # module is not built yet.
    found = available()
    parser = argparse.ArgumentParser(
        prog="run_all.py",
        description="Runs the benchmark scripts of this folder and prints one table of the module's "
        "times against baselines measured in the same run.",
        epilog="scripts: " + ", ".join(f[:-3] for f in found))
    parser.add_argument("scripts", nargs="*", metavar="script",
                        help="run only these scripts (as validate or validate.py); all when none is given")
    args = parser.parse_args()
    wanted = [a if a.endswith(".py") else a + ".py" for a in args.scripts]
    unknown = [w for w in wanted if w not in found]
    if unknown:
        parser.error("no such benchmark script: " + ", ".join(unknown))
    return [f for f in found if not wanted or f in wanted]


def run(script):
    # The scripts run from this folder: the module must be found where it
    # was found here, so relative entries of PYTHONPATH are made absolute.
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    proc = subprocess.run([sys.executable, os.path.join(HERE, script), "--records"], capture_output=True,
                          text=True, cwd=HERE, env=env)
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout + proc.stderr)
        raise SystemExit(f"{script} failed with exit code {proc.returncode}")
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def mib(n):
    return "-" if n is None else f"{n / 2**20:.0f} MiB"


def main():
    chosen = parse_args()

    import _corbelwick as cw

    level = dispatch_level(cw) or "unknown"
    print(f"corbelwick benchmarks - dispatch level: {level}{cap_note()} - {platform.machine()}, "
          f"{os.cpu_count()} cpus")
    print(f"{'work':52s} {'ours':>9s} {'baseline':>9s} {'ratio':>6s} {'rows/s':>12s} {'peak mem':>9s}  baseline")
    for script in chosen:
        for r in run(script):
            print(f"{r['work']:52s} {r['ours_s'] * 1e3:7.1f}ms {r['base_s'] * 1e3:7.1f}ms "
                  f"{r['base_s'] / r['ours_s']:6.2f} {r['rows'] / r['ours_s']:12,.0f} {mib(r['peak_bytes']):>9s}  "
                  f"{r['base']}", flush=True)


if __name__ == "__main__":
    main()
