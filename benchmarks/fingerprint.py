"""Fingerprint throughput against plain BLAKE3 over the same data.

Builds tables of a few million rows, fingerprints them with version 1 and
version 2, and hashes the tables' raw Arrow IPC stream bytes with PyPI
blake3 (single-threaded) in the same run. Prints each fingerprint's rate as
a ratio of the raw BLAKE3 rate over the same table (1.0 = as fast as hashing
the IPC bytes; higher is faster). The fingerprints use the worker pool
(CORBELWICK_THREADS caps it); the baseline is one thread.

    PYTHONPATH=build/dev python3 benchmarks/fingerprint.py [rows] [--records]
"""
import os
import time

# NumPy's BLAS threads are not used here, but would spin beside the pool.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import blake3
import numpy as np
import pyarrow as pa

import _corbelwick as cw

from _common import ARGS, RECORDS, best_of as best_of_runs, emit, peak_growth


def best_of(fn, repeat=5):
    """The best time alone."""
    return best_of_runs(fn, repeat)[0]


def ipc_bytes(table):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as w:
        w.write_table(table)
    return sink.getvalue()



def native_seconds(table, version, repeat=5):
    return min(cw.benchmark_fingerprint_arrow(table, version)["native_elapsed_ns"] for _ in range(repeat)) / 1e9


def tables(n):
    rng = np.random.default_rng(42)
    ints = rng.integers(-(2**62), 2**62, n)
    floats = rng.standard_normal(n)
    strings = pa.array(rng.integers(0, 10**9, n).astype(str))
    lengths = rng.integers(0, 6, n // 4)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
    lists = pa.ListArray.from_arrays(pa.array(offsets), pa.array(rng.integers(0, 1000, offsets[-1])))
    # (NumPy's strings may come back as a chunked array.)
    words = pa.chunked_array([pa.array(rng.integers(0, 10**6, offsets[-1]).astype(str))]).combine_chunks()
    short = pa.chunked_array([strings.slice(0, n // 4)]).combine_chunks()
    nulls = rng.random(n) < 0.05
    return {
        "int64": pa.table({"i": ints}),
        "float64": pa.table({"f": floats}),
        "int64+float64, 5% nulls": pa.table({"i": pa.array(ints, mask=nulls), "f": pa.array(floats, mask=nulls)}),
        "int32": pa.table({"i": ints.astype(np.int32)}),
        "strings": pa.table({"s": strings}),
        "list<int64> (n/4 rows)": pa.table({"l": lists}),
        "mixed": pa.table({"i": ints, "f": floats, "s": strings,
                           "l": pa.concat_arrays([lists] * 4)}),
        # The shape of the profile case: every profile carries version 1.
        "20 x int64 (n/4 rows)": pa.table({f"c{j}": np.roll(ints, j)[: n // 4] for j in range(20)}),
        # Nested cells, written one value at a time.
        "list<string> (n/4 rows)": pa.table({"l": pa.ListArray.from_arrays(pa.array(offsets), words)}),
        "struct<i64,str> (n/4 rows)": pa.table(
            {"st": pa.StructArray.from_arrays([pa.array(ints[: n // 4]), short], ["a", "b"])}),
    }


def main():
    n = int(ARGS[0]) if ARGS else 4_000_000
    if not RECORDS:
        threads = os.environ.get("CORBELWICK_THREADS") or f"{os.cpu_count()} (all)"
        print(f"rows={n:,}  batches of 64Ki rows  pool threads: {threads}  "
              f"(ratio = fingerprint rate / raw BLAKE3 rate)")
    if not RECORDS:
        print(f"{'table':26s} {'IPC MB':>7s} {'blake3 ms':>10s} {'v1 ms':>8s} {'v1 ratio':>9s} {'v2 ms':>8s} {'v2 ratio':>9s}")
    for name, table in tables(n).items():
        table = pa.Table.from_batches(table.to_batches(max_chunksize=65536))
        data = ipc_bytes(table)
        raw = best_of(lambda: blake3.blake3(data).digest())
        row = [f"{name:26s} {len(data) / 1e6:7.1f} {raw * 1e3:10.2f}"]
        for version in ("v1", "v2"):
            t, peak = peak_growth(lambda: native_seconds(table, version))
            emit(f"fingerprint {version} {name}", t, raw, "blake3 of IPC bytes", table.num_rows, peak)
            row.append(f"{t * 1e3:8.2f} {raw / t:9.2f}")
        if not RECORDS:
            print(" ".join(row))


if __name__ == "__main__":
    main()
