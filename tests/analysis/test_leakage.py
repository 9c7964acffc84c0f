"""detect_leakage_arrow: overlap counts against Python sets, row identities
against a model of their byte layout, modes, limits and refusals."""

import json
import os
import pathlib
import random
import subprocess
import sys

import blake3
import pyarrow as pa
import pytest

import _corbelwick as cw

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "encoding"))
import encoding_oracle as oracle  # noqa: E402


def identity(table, row, columns, mode):
    """The row identity from its byte layout: domain tag, then per selected
    column its position, name, type display, nullability and cell."""
    tag = b"corbelwick:leakage:full-row:v2\0" if mode == "full_row" else b"corbelwick:leakage:key:v2\0"
    data = tag
    batch = table.combine_chunks().to_batches()[0] if table.num_rows else None
    for p, name in enumerate(columns):
        field = table.schema.field(name)
        display = oracle.display(field.type).encode()
        cell = oracle.encode_cell(batch.column(table.schema.get_field_index(name)), row)
        data += (oracle.u64(p) + oracle.u64(len(name.encode())) + name.encode() + oracle.u64(len(display)) + display
                 + (b"\x01" if field.nullable else b"\x00") + oracle.u64(len(cell)) + cell)
    return blake3.blake3(data).hexdigest()


def identities(table, columns, mode):
    return [identity(table, i, columns, mode) for i in range(table.num_rows)]


def random_tables(seed, rows_train, rows_test):
    rng = random.Random(seed)

    def side(n):
        ids = [rng.randrange(0, 60) for _ in range(n)]
        return pa.table({
            "id": pa.array([None if rng.random() < 0.05 else i for i in ids], pa.int64()),
            "name": pa.array([f"n{i % 7}" for i in ids], pa.string()),
            "score": pa.array([rng.choice([0.5, 1.5, None]) for _ in ids], pa.float64()),
        })
    return side(rows_train), side(rows_test)


@pytest.mark.parametrize("keys", [["id"], ["name", "id"], ["id", "id"], []])
def test_counts_rates_and_samples_match_python_sets(keys):
    train, test = random_tables(11, 300, 200)
    columns = keys or train.column_names
    mode = "key" if keys else "full_row"
    a, b = identities(train, columns, mode), identities(test, columns, mode)
    common = sorted(set(a) & set(b))
    r = cw.detect_leakage_arrow(train, test, keys, max_samples=5)
    assert r["mode"] == mode and r["keys"] == keys
    assert (r["train_rows"], r["test_rows"]) == (300, 200)
    assert r["overlap_count"] == len(common) > 5
    assert r["train_overlap_rate"] == len(common) / len(set(a))
    assert r["test_overlap_rate"] == len(common) / len(set(b))
    assert r["sample_fingerprints"] == common[:5]
    assert r["detected"] is True and r["truncated"] is True
    assert list(r) == sorted(r)


def test_identities_do_not_depend_on_batches():
    train, test = random_tables(3, 500, 400)
    whole = cw.detect_leakage_arrow(train, test, ["id"], max_samples=1000)
    split = cw.detect_leakage_arrow(pa.Table.from_batches(train.to_batches(max_chunksize=7)),
                                    pa.Table.from_batches(test.to_batches(max_chunksize=64)), ["id"],
                                    max_samples=1000)
    assert whole == split


def test_same_data_on_both_sides_and_duplicates():
    t = pa.table({"x": [1, 1, 1, 2, 2, None, None]})
    r = cw.detect_leakage_arrow(t, t, [])
    # Distinct rows, nulls included; rates divide by distinct identities.
    assert r["overlap_count"] == 3
    assert r["train_overlap_rate"] == r["test_overlap_rate"] == 1.0
    assert r["train_rows"] == 7


def test_key_mode_ignores_other_columns_and_matches_null_keys():
    train = pa.table({"k": pa.array([1, None], pa.int64()), "v": ["a", "b"]})
    test = pa.table({"k": pa.array([1, None], pa.int64()), "other": pa.array([9.0, 8.0])})
    r = cw.detect_leakage_arrow(train, test, ["k"])
    assert r["overlap_count"] == 2


def test_empty_training_side_and_zero_samples():
    empty = pa.table({"x": pa.array([], pa.int64())})
    full = pa.table({"x": pa.array([1, 2], pa.int64())})
    r = cw.detect_leakage_arrow(empty, full, [])
    assert r == {"detected": False, "keys": [], "mode": "full_row", "overlap_count": 0, "sample_fingerprints": [],
                 "test_overlap_rate": 0.0, "test_rows": 2, "train_overlap_rate": 0.0, "train_rows": 0,
                 "truncated": False}
    r = cw.detect_leakage_arrow(full, full, [], max_samples=0)
    assert r["sample_fingerprints"] == [] and r["truncated"] is True and r["overlap_count"] == 2


def test_spilled_sets_give_the_same_answer():
    # Enough identities that each side spills many sorted runs, and a small
    # memory budget, so the intersection merges runs on both sides.
    n = 120_000
    train = pa.table({"id": pa.array(range(n), pa.int64())})
    test = pa.table({"id": pa.array(range(n // 2, n + n // 2), pa.int64())})
    r = cw.detect_leakage_arrow(train, test, ["id"], max_samples=3, max_memory_bytes=4 << 20)
    assert r["overlap_count"] == n // 2
    assert r["train_overlap_rate"] == r["test_overlap_rate"] == 0.5
    expected = sorted(identity(test, i, ["id"], "key") for i in range(n // 2))[:3]
    common = sorted(set(identities(train.slice(n // 2), ["id"], "key")))
    assert r["sample_fingerprints"] == common[:3] == expected


@pytest.mark.parametrize(
    "train,test,keys,cls,code,message",
    [
        ({"x": pa.array([1], pa.int64())}, {"x": pa.array([1], pa.int32())}, [], cw.SchemaError,
         "CW_SCHEMA_MISMATCH", "Schemas differ; full-row leakage detection requires identical Arrow schemas"),
        ({"x": pa.array([1], pa.int64())}, {"x": pa.array([1], pa.int64()), "k": [1]}, ["k"], cw.SchemaError,
         "CW_MISSING_COLUMN", "Key column `k` is missing"),
        ({"k": pa.array([1], pa.int32())}, {"k": pa.array([1], pa.int64())}, ["k"], cw.SchemaError,
         "CW_SCHEMA_MISMATCH", "Schemas differ; logical leakage key 0 has incompatible Arrow fields"),
    ],
)
def test_refusals(train, test, keys, cls, code, message):
    with pytest.raises(cls) as info:
        cw.detect_leakage_arrow(pa.table(train), pa.table(test), keys)
    assert info.value.code == code
    assert str(info.value) == message


def test_full_row_refuses_a_nullability_difference():
    a = pa.table({"x": pa.array([1], pa.int64())})
    b = a.cast(pa.schema([pa.field("x", pa.int64(), nullable=False)]))
    with pytest.raises(cw.SchemaError):
        cw.detect_leakage_arrow(a, b, [])


def test_sample_limits():
    t = pa.table({"x": [1, 2]})
    with pytest.raises(cw.ResourceLimitError) as info:
        cw.detect_leakage_arrow(t, t, [], max_samples=1 << 40)
    assert info.value.resource == "memory"
    with pytest.raises(cw.CorbelWickCorruptDataError) as info:
        cw.detect_leakage_arrow(t, t, [], max_samples=1 << 62)
    assert info.value.code == "CW_CORRUPT_PARTITION"


def test_argument_errors_name_the_argument():
    t = pa.table({"x": [1]})
    with pytest.raises(TypeError):
        cw.detect_leakage_arrow(t, t, "x")
    with pytest.raises(TypeError) as info:
        cw.detect_leakage_arrow(t, t, [], max_memory_bytes=None)
    assert "max_memory_bytes" in "".join(getattr(info.value, "__notes__", []))


# The identities of a batch are computed on the worker pool, a range of 1024
# rows per task and 16 ranges at a time, then inserted in row order. Each
# layout below puts rows differently across batches, tasks and windows.
def _layouts():
    from single_thread import own_batches

    rng = random.Random(23)
    n = 40_000
    ids = [rng.randrange(0, 30_000) for _ in range(n)]
    full = pa.table({
        "id": pa.array([None if i % 101 == 0 else i for i in ids], pa.int64()),
        "name": pa.array([f"n{i % 13}" * (i % 5) for i in ids], pa.string()),
        "tags": pa.array([[i % 3] * (i % 4) for i in ids], pa.list_(pa.int32())),
    })
    small = own_batches(full.slice(0, 6000), 7)
    few = pa.Table.from_batches(full.slice(0, 2500).to_batches(max_chunksize=1250))
    return {"one batch over several windows": full.combine_chunks(), "many small batches": small,
            "fewer batches than workers": few}


LAYOUTS = _layouts()


@pytest.mark.parametrize("keys", [["id"], []])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_pool_gives_the_single_thread_result(layout, keys):
    from single_thread import single_threaded

    train = LAYOUTS[layout]
    test = LAYOUTS["one batch over several windows"].slice(3000, 30_000)
    if keys == []:
        test = test.cast(train.schema)
    r = cw.detect_leakage_arrow(train, test, keys, max_samples=7)
    assert single_threaded("detect_leakage_arrow", train, test, keys, max_samples=7) == ("ok", r)
    cols = keys or train.column_names
    rows = lambda t: {tuple(json_key(v) for v in row.values()) for row in t.select(cols).to_pylist()}
    assert r["overlap_count"] == len(rows(train) & rows(test))


def json_key(v):
    return tuple(v) if isinstance(v, list) else v


def _unencodable(n, failures):
    """n rows whose time columns are null except at the (column, row) pairs
    given: a non-null time cell has no canonical bytes."""
    cols = {"id": pa.array(range(n), pa.int64())}
    for name, arrow_type in (("a", pa.time32("s")), ("b", pa.time64("us"))):
        values = [None] * n
        for col, row in failures:
            if col == name:
                values[row] = 5
        cols[name] = pa.array(values, arrow_type)
    return pa.table(cols)


@pytest.mark.parametrize(
    "failures,expected",
    [
        # In different ranges (of different tasks) the earlier row wins,
        # whichever task finishes first; also across windows.
        ([("a", 5000), ("b", 1500)], "Time64"),
        ([("a", 2100), ("b", 9000)], "Time32"),
        ([("a", 17_500), ("b", 1500)], "Time64"),
        # Within one range the cells are measured a column at a time.
        ([("a", 1500), ("b", 1030)], "Time32"),
    ],
)
def test_first_unencodable_cell_in_row_order_wins(failures, expected, spill_root):
    from single_thread import single_threaded

    bad = _unencodable(50_000, failures)
    good = _unencodable(10, [])
    for train, test in ((bad, good), (good, bad)):
        with pytest.raises(cw.SchemaError) as info:
            cw.detect_leakage_arrow(train, test, [])
        assert str(info.value).startswith(f"Unsupported Arrow type `{expected}")
        assert single_threaded("detect_leakage_arrow", train, test, []) == ("error", "SchemaError", str(info.value))
        assert list(spill_root.iterdir()) == []


# Both sides: 20,000 rows keyed by k, whose strings s are short but for one
# of 16 MiB; every third s of the test side differs.
LONG_SIDES = """
import numpy as np, pyarrow as pa

def long_value_sides():
    n = 20_000
    s = [f"v{i}" for i in range(n)]
    s[10_000] = "x" * (16 << 20)
    train = pa.table({"k": pa.array(np.arange(n)), "s": pa.array(s)})
    test = pa.table({"k": train["k"], "s": pa.array([f"w{i}" if i % 3 == 0 else v for i, v in enumerate(s)])})
    return train, test
"""
exec(LONG_SIDES)

# One call in a child process: its outcome and the growth of the child's
# peak resident memory, from just before the call.
LONG_CHILD = LONG_SIDES + """
import json, sys
import _corbelwick as cw
from memory_growth import growth_kib, reset_peak
keys, budget = json.loads(sys.argv[1]), int(sys.argv[2])
train, test = long_value_sides()

start = reset_peak()
try:
    outcome = cw.detect_leakage_arrow(train, test, keys, max_samples=3, max_memory_bytes=budget)
except cw.ResourceLimitError as e:
    outcome = e.resource
print(json.dumps([outcome, growth_kib(start) * 1024]))
"""

MIB = 1 << 20


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's redzones, quarantine and shadow add to every allocation")
@pytest.mark.parametrize("threads", [None, 1])
@pytest.mark.parametrize("keys", [["s"], []])
def test_a_long_row_is_charged_to_the_budget(keys, threads):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if threads is not None:
        env["CORBELWICK_THREADS"] = str(threads)

    def call(budget):
        done = subprocess.run([sys.executable, "-c", LONG_CHILD, json.dumps(keys), str(budget)], env=env,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    # Short of the long row: refused as the other exact steps refuse it,
    # where it used to pass, growing by 18 MB past the budget.
    outcome, growth = call(1 * MIB)
    assert outcome == "memory"
    assert growth <= 8 * MIB
    # With room for it: the identities of the rows, the long one among them.
    outcome, growth = call(64 * MIB)
    assert growth <= 16 * MIB + 8 * MIB
    train, test = long_value_sides()
    columns, mode = (keys, "key") if keys else (train.column_names, "full_row")
    common = sorted(set(identities(train, columns, mode)) & set(identities(test, columns, mode)))
    assert len(common) == 20_000 - len(range(0, 20_000, 3))
    assert outcome == {
        "detected": True, "keys": keys, "mode": mode, "overlap_count": len(common),
        "sample_fingerprints": common[:3], "test_overlap_rate": len(common) / 20_000,
        "train_overlap_rate": len(common) / 20_000, "train_rows": 20_000, "test_rows": 20_000, "truncated": True,
    }
