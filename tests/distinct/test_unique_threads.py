"""Exact sets on every core give what one thread gives: the same findings,
counts and figures (peak memory, spill bytes, runs) for buffers large
enough to be sorted and counted on the worker pool, for byte values, for
key tuples encoded by blocks of rows, and for an error in one block.

Each case runs here with the full pool and in a child process whose pool
is capped at one thread; the duplicate rows are also checked against
numpy."""

import json
import pathlib

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
from single_thread import outcome, same_as_json, single_thread_result

N = 300_000


def unique_contract():
    return json.dumps({"version": "corbelwick.contract.v1", "max_findings": 1_000_000,
                       "columns": {"k": {"unique": True}}})


def composite_contract(columns, nulls="equal"):
    return json.dumps({"version": "corbelwick.contract.v2", "max_findings": 1_000_000, "dataset_rules": {
        "composite_unique": [{"name": "pair", "columns": columns, "nulls": nulls}]}})


def int_values(kind):
    rng = np.random.default_rng(29)
    if kind == "wide":
        values = rng.integers(-(2**62), 2**62, N)
        values[rng.integers(0, N, 5000)] = values[rng.integers(0, N, 5000)]
    elif kind == "three bytes":  # buckets of the first digit vary in two bytes
        values = rng.integers(0, 2**24, N)
    elif kind == "narrow":
        values = rng.integers(-300, 300, N)
    elif kind == "one value":
        values = np.full(N, -7)
    elif kind == "skewed":  # one bucket of the first digit holds nearly all
        values = np.where(rng.random(N) < 0.97, rng.integers(0, 50_000, N), rng.integers(0, 2**40, N))
    else:  # a few values over long runs of rows, and many distinct ones
        values = np.where(rng.random(N) < 0.4, rng.integers(0, 4, N), rng.integers(10, 10**12, N))
    return values.astype(np.int64)


def duplicate_rows(keys):
    """Rows that repeat an earlier key, in (key, row) order; keys sort as
    numpy sorts them (bytes or integers)."""
    order = np.lexsort((np.arange(len(keys)), keys))
    k = np.asarray(keys)[order]
    repeat = np.concatenate([[False], k[1:] == k[:-1]])
    return order[repeat].tolist()


# The buffer holds N entries of 16 bytes; a scratch copy takes as much
# again, and the sample area 16 bytes per sample.
MEMORY = {
    "scratch granted": None,
    "in place": N * 16 + N * 8 + 5000 * 16 + 4096,
}
KINDS = ["wide", "three bytes", "narrow", "one value", "skewed", "mixed"]
SAMPLES = [0, 41, 5000]


def int_cases():
    out = {}
    for kind in KINDS:
        # Many small batches and one batch.
        tables = {"one batch": pa.table({"k": int_values(kind)}),
                  "small batches": pa.Table.from_batches(pa.table({"k": int_values(kind)}).to_batches(1000))}
        for shape, table in tables.items():
            for setting, memory in MEMORY.items():
                for samples in SAMPLES:
                    kwargs = {"row_count_hint": N, "max_samples": samples}
                    if memory is not None:
                        kwargs["max_memory_bytes"] = memory
                    out[f"{kind}|{shape}|{setting}|{samples}"] = outcome(
                        lambda: cw.validate_arrow(table, unique_contract(), **kwargs))
    return out


def string_values():
    rng = np.random.default_rng(31)
    words = np.array([f"w{i:06d}" * (1 + i % 3) for i in range(60_000)] + ["", "w", "w\x00"], dtype=object)
    return words[rng.integers(0, len(words), N)]


def composite_table(shape):
    rng = np.random.default_rng(37)
    a = rng.integers(0, 400, N)
    b = pa.array(rng.integers(0, 400, N), mask=rng.random(N) < 0.01)
    table = pa.table({"a": a, "b": b})
    if shape == "small batches":
        return pa.Table.from_batches(table.to_batches(700))
    if shape == "few blocks":  # fewer blocks of key rows than workers
        return table.slice(0, 9000)
    return table


def bytes_cases():
    out = {}
    strings = pa.table({"k": pa.array(string_values(), pa.string())})
    # Refs granted, and refused so that the entries are split in place
    # first (the arena takes 32 bytes an entry).
    for label, memory in (("refs granted", None), ("split in place", N * 48 + N * 8 + 1000 * 16)):
        kwargs = {"row_count_hint": N, "max_samples": 1000}
        if memory is not None:
            kwargs["max_memory_bytes"] = memory
        out[f"strings|{label}"] = outcome(lambda: cw.validate_arrow(strings, unique_contract(), **kwargs))
    for shape in ("one batch", "small batches", "few blocks"):
        table = composite_table(shape)
        for nulls in ("equal", "reject"):
            out[f"composite|{shape}|{nulls}"] = outcome(lambda: cw.validate_arrow(
                table, composite_contract(["a", "b"], nulls), row_count_hint=N, max_samples=500))
    return out


def error_table():
    """Key cells of list types, which have no key bytes: column `x` is
    null until row 40000 and `y` null but for row 20000, in another block
    of rows encoded at the same time; the row of `y` comes first and its
    error wins."""
    n = 200_000
    x = pa.array([None] * 40_000 + [[1]] * (n - 40_000), pa.list_(pa.int64()))
    y = pa.array([None] * 20_000 + [["s"]] + [None] * (n - 20_001), pa.list_(pa.string()))
    return pa.table({"x": x, "y": y, "z": np.arange(n)})


def error_cases():
    table = error_table()
    return {nulls: outcome(lambda: cw.validate_arrow(table, composite_contract(["x", "y"], nulls)))
            for nulls in ("equal", "reject")}


HERE = pathlib.Path(__file__)


@pytest.fixture(scope="module")
def one_thread():
    return {name: single_thread_result(HERE, name) for name in ("int_cases", "bytes_cases", "error_cases")}


def test_integer_sets_on_the_pool(one_thread):
    ours = same_as_json(int_cases())
    assert ours == one_thread["int_cases"]
    for kind in KINDS:
        expected = duplicate_rows(int_values(kind))
        for key, (status, report) in ours.items():
            if not key.startswith(kind + "|"):
                continue
            assert status == "ok", key
            samples = int(key.rsplit("|", 1)[1])
            assert report["violation_count"] == len(expected), key
            assert [f["row"] for f in report["findings"]] == expected[:samples], key
    # The in-place setting really is refused a scratch copy: its peak is
    # below the buffer and a copy.
    assert ours["wide|one batch|in place|0"][1]["metrics"]["peak_memory_bytes"] < 2 * N * 16


def test_byte_sets_and_key_tuples_on_the_pool(one_thread):
    ours = same_as_json(bytes_cases())
    assert ours == one_thread["bytes_cases"]
    keys = np.array([s.encode() for s in string_values()], dtype=object)
    expected = duplicate_rows(keys)
    for label in ("refs granted", "split in place"):
        status, report = ours[f"strings|{label}"]
        assert status == "ok", label
        assert report["violation_count"] == len(expected)
        assert [f["row"] for f in report["findings"]] == expected[:1000]
    table = composite_table("one batch")
    a = table["a"].to_numpy()
    b = table["b"].to_numpy(zero_copy_only=False)
    b_null = table["b"].is_null().to_numpy(zero_copy_only=False)
    pairs = np.where(b_null, a * 1000 + 999, a * 1000 + np.nan_to_num(b).astype(np.int64))
    _, report = ours["composite|one batch|equal"]
    assert report["violation_count"] == len(duplicate_rows(pairs))
    _, rejected = ours["composite|one batch|reject"]
    assert [f["row"] for f in rejected["findings"] if "rejects null keys" in f["message"]][:100] == \
        np.flatnonzero(b_null)[:100].tolist()


def test_the_first_error_in_row_order_wins_and_leaves_nothing(one_thread, spill_root):
    ours = same_as_json(error_cases())
    assert ours == one_thread["error_cases"]
    for nulls in ("equal", "reject"):
        assert ours[nulls][0] == "error" and "composite uniqueness for List(Utf8)" in ours[nulls][2]
    assert list(spill_root.iterdir()) == []
