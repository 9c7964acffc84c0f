"""profile_arrow: counts, ranges, exact distinct counts, the fingerprint and
the limits that end one column's count without ending the profile."""

import math

import pyarrow as pa
import pytest

import _corbelwick as cw


def columns(result):
    return {c["name"]: c for c in result["columns"]}


def test_counts_ranges_and_distinct_counts():
    table = pa.table({
        "i": pa.array([3, None, 1, 3], pa.int64()),
        "f": pa.array([2.0, math.nan, -1.5, None]),
        "s": pa.array(["x", "y", "x", None]),
        "ts": pa.array([5, 1, None, 9], pa.timestamp("ms", tz="Europe/Paris")),
        "u": pa.array([2**64 - 1, 0, None, 7], pa.uint64()),
        "d": pa.array([1, 2, 3, 4], pa.date32()),
    })
    r = cw.profile_arrow(table, distinct="exact")
    assert r["rows"] == 4
    assert list(r) == ["columns", "fingerprint", "rows"]
    assert list(r["columns"][0]) == sorted(r["columns"][0])
    c = columns(r)
    assert [c["i"][k] for k in ("null_count", "non_null_count", "min", "max", "distinct_count")] == [1, 3, 1.0, 3.0, 2]
    assert (c["f"]["min"], c["f"]["max"], c["f"]["distinct_count"]) == (-1.5, 2.0, 3)
    assert (c["s"]["min"], c["s"]["max"], c["s"]["distinct_count"]) == (None, None, 2)
    assert (c["ts"]["min"], c["ts"]["max"]) == (1.0, 9.0)
    assert c["ts"]["data_type"] == 'Timestamp(ms, "Europe/Paris")'
    assert c["u"]["max"] == float(2**64) and c["u"]["data_type"] == "UInt64"
    assert (c["d"]["min"], c["d"]["max"]) == (None, None)
    assert all(col["distinct_limited"] is False for col in r["columns"])
    assert isinstance(c["i"]["min"], float)


def test_fingerprint_is_the_v1_fingerprint_in_both_modes():
    table = pa.Table.from_batches([
        pa.record_batch({"a": [1, 2], "b": ["x", None]}),
        pa.record_batch({"a": [None, 4], "b": ["z", "w"]}),
    ])
    expected = cw.fingerprint_arrow(table, version="v1")
    assert cw.profile_arrow(table)["fingerprint"] == expected
    assert cw.profile_arrow(table, distinct="exact")["fingerprint"] == expected


def test_empty_and_null_only_columns():
    empty = cw.profile_arrow(pa.table({"a": pa.array([], pa.int64())}), distinct="exact")
    assert empty["rows"] == 0
    assert empty["columns"][0] == {"data_type": "Int64", "distinct_count": 0, "distinct_limited": False,
                                   "max": None, "min": None, "name": "a", "non_null_count": 0, "null_count": 0}
    nulls = columns(cw.profile_arrow(pa.table({"a": pa.array([None] * 3, pa.float64())}), distinct="exact"))["a"]
    assert (nulls["null_count"], nulls["non_null_count"], nulls["min"], nulls["distinct_count"]) == (3, 0, None, 0)


def test_nan_only_infinity_and_signed_zeros():
    c = columns(cw.profile_arrow(pa.table({
        "nan": pa.array([math.nan, math.nan]),
        "inf": pa.array([1.0, math.inf]),
        "zeros": pa.array([0.0, -0.0]),
    }), distinct="exact"))
    assert (c["nan"]["min"], c["nan"]["max"]) == (None, None)
    assert (c["inf"]["min"], c["inf"]["max"]) == (1.0, None)
    assert c["zeros"]["distinct_count"] == 2


def test_distinct_none_leaves_counts_out():
    c = cw.profile_arrow(pa.table({"a": [1, 1]}))["columns"][0]
    assert c["distinct_count"] is None and c["distinct_limited"] is False


def test_a_resource_limit_ends_one_column_count_only():
    n = 20_000  # more values than the in-memory buffer of an exact state without a hint
    table = pa.table({"big": pa.array(range(n), pa.int64()),
                      "sparse": pa.array([1, 2, 3] + [None] * (n - 3), pa.int64())})
    # Without temporary storage "big" fills its buffer and cannot spill: its
    # count is given up, while "sparse" (nulls are never inserted) keeps its.
    c = columns(cw.profile_arrow(table, distinct="exact", max_temp_bytes=0))
    assert c["big"]["distinct_limited"] is True and c["big"]["distinct_count"] is None
    assert c["big"]["non_null_count"] == n and c["big"]["max"] == n - 1
    assert c["sparse"]["distinct_limited"] is False and c["sparse"]["distinct_count"] == 3


def test_spilled_exact_counts():
    n = 100_000
    table = pa.table({"a": pa.array([i % 40_000 for i in range(n)], pa.int64()),
                      "s": pa.array([f"v{i % 777}" for i in range(n)])})
    # 100,000 values: more than a buffer of 16,384 holds.
    c = columns(cw.profile_arrow(table, distinct="exact"))
    assert c["a"]["distinct_count"] == 40_000
    assert c["s"]["distinct_count"] == 777


@pytest.mark.parametrize("mode", ["Exact", " exact", "exact ", "", "approx"])
def test_unknown_distinct_modes(mode):
    with pytest.raises(cw.ContractError) as info:
        cw.profile_arrow(pa.table({"a": [1]}), distinct=mode)
    assert str(info.value) == f"Unsupported distinct mode `{mode}`; expected `none` or `exact`"
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"


def test_unsupported_cells_fail_but_null_ones_pass():
    halves = pa.array([None, None], pa.float16())
    assert columns(cw.profile_arrow(pa.table({"h": halves})))["h"]["null_count"] == 2
    with pytest.raises(cw.SchemaError) as info:
        cw.profile_arrow(pa.table({"h": pa.array([None, 1.5], pa.float16())}))
    assert info.value.code == "CW_UNSUPPORTED_TYPE"


# ---------------------------------------------------------------------------
# On every core: the columns of a batch are counted as tasks of the worker
# pool, beside the fingerprint, and their exact states fed after them in
# schema order; the result is the single-thread one (a child process with
# the pool capped at one thread), whatever the number of columns and
# batches, and so is the column whose count a tight budget ends.

def wide_table(columns, rows, seed):
    import numpy as np
    rng = np.random.default_rng(seed)
    out = {}
    for i in range(columns):
        k = i % 5
        if k == 0:
            out[f"c{i}"] = pa.array(rng.integers(0, rows // 3 + 1, rows))
        elif k == 1:
            out[f"c{i}"] = pa.array(rng.random(rows), mask=rng.random(rows) < 0.05)
        elif k == 2:
            out[f"c{i}"] = pa.array(rng.integers(0, 500, rows)).cast(pa.string())
        elif k == 3:
            out[f"c{i}"] = pa.array(rng.integers(-50, 50, rows).astype("int32"), mask=rng.random(rows) < 0.1)
        else:
            out[f"c{i}"] = pa.array(rng.integers(0, 2**40, rows), pa.timestamp("us"))
    return pa.table(out)


def scan_cases():
    shapes = {
        "many columns, one batch": wide_table(40, 20_000, 1),
        "many columns, small batches": pa.Table.from_batches(wide_table(40, 20_000, 2).to_batches(300)),
        "many columns, batches split": pa.Table.from_batches(wide_table(40, 20_000, 3).to_batches(4000)),
        "fewer columns than workers": wide_table(3, 60_000, 4),
        "one column": wide_table(1, 60_000, 5),
    }
    out = {}
    for name, table in shapes.items():
        out[f"{name}|none"] = cw.profile_arrow(table)
        out[f"{name}|exact"] = cw.profile_arrow(table, distinct="exact", row_count_hint=table.num_rows)
        if name in ("many columns, one batch", "fewer columns than workers"):
            # Without the hint the buffers (16,384 entries) are smaller than
            # the columns: every column's count goes through runs, whose
            # merges are scanned together.
            out[f"{name}|spilled"] = cw.profile_arrow(table, distinct="exact")
            # A budget that ends some columns' counts and not others (2,500
            # bytes a column, most of them the samples' room): which ones
            # depends on the order of the reservations. (At 120 KB every
            # count is given: where memory is short the largest buffer among
            # the columns becomes a run before any count ends.)
            out[f"{name}|tight"] = cw.profile_arrow(table, distinct="exact", max_memory_bytes=100_000)
        out[f"{name}|suggest"] = cw.suggest_arrow(table, infer_uniqueness=True)
    return out


def scan_error_cases():
    from single_thread import outcome
    table = pa.Table.from_batches(wide_table(12, 40_000, 6).to_batches(8000))
    # In a suggestion a limit met by an exact state ends the call: the same
    # column and figures at every thread count.
    out = {str(memory): outcome(lambda: cw.suggest_arrow(table, infer_uniqueness=True, max_memory_bytes=memory))
           for memory in (30_000, 600_000, 2_000_000)}
    # A cell without an encoding deep in a long column, beside columns whose
    # cells are encoded on the pool: the same error, whichever block meets it.
    halves = [None] * 40_000
    halves[31_000] = 1.5
    late = wide_table(6, 40_000, 7).append_column("h", pa.array(halves, pa.float16()))
    out["late unsupported cell|profile"] = outcome(lambda: cw.profile_arrow(late, distinct="exact"))
    out["late unsupported cell|suggest"] = outcome(lambda: cw.suggest_arrow(late, infer_uniqueness=True))
    return out


def test_profiles_and_suggestions_match_the_single_thread_scan():
    import pathlib

    from single_thread import same_as_json, single_thread_result
    import pyarrow.compute as pc
    ours = same_as_json(scan_cases())
    assert ours == single_thread_result(pathlib.Path(__file__), "scan_cases")
    limited = [c["distinct_limited"] for c in ours["many columns, one batch|tight"]["columns"]]
    assert any(limited) and not all(limited)
    # The counts themselves, in memory and through runs merged together.
    table = wide_table(40, 20_000, 1)
    for case in ("exact", "spilled", "tight"):
        for c in ours[f"many columns, one batch|{case}"]["columns"]:
            if not c["distinct_limited"]:
                assert c["distinct_count"] == pc.count_distinct(table[c["name"]]).as_py(), (case, c["name"])


def test_a_limit_that_ends_a_suggestion_matches_the_single_thread_scan(spill_root):
    import pathlib

    from single_thread import same_as_json, single_thread_result
    ours = same_as_json(scan_error_cases())
    assert ours == single_thread_result(pathlib.Path(__file__), "scan_error_cases")
    assert ours["30000"][:2] == ["error", "ResourceLimitError"]
    # Where memory is short the largest buffer among the columns becomes a
    # run: 50 KB a column is room enough.
    assert ours["600000"][0] == "ok"
    assert ours["late unsupported cell|profile"][:2] == ["error", "SchemaError"]
    assert ours["late unsupported cell|suggest"][:2] == ["error", "SchemaError"]
    assert list(spill_root.iterdir()) == []


@pytest.mark.parametrize("memory", [1_000_000, 64 << 20])
def test_the_hint_changes_no_profile_and_no_suggestion(memory):
    # Twelve columns whose exact states share the budget: at 1 MB some of
    # their counts end (the same ones with the hint), at 64 MiB none does.
    from single_thread import outcome
    table = wide_table(12, 20_000, 1)
    calls = {
        "profile": lambda **kw: cw.profile_arrow(table, distinct="exact", max_memory_bytes=memory, **kw),
        "suggest": lambda **kw: cw.suggest_arrow(table, infer_uniqueness=True, max_memory_bytes=memory, **kw),
    }
    for name, call in calls.items():
        assert outcome(call, row_count_hint=table.num_rows) == outcome(call), name
