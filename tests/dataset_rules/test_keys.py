"""composite_unique, conditional_unique and mutually_exclusive: key bytes,
null policies, duplicates against Python counting, and spilling."""

import collections
import os
import random

import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import dataset_rules


def run(table, rules, batch=None, **kw):
    source = table.to_reader(max_chunksize=batch) if batch else table
    return cw.validate_arrow(source, dataset_rules(rules), **kw)


def found(report):
    return [(f["rule"], f["column"], f["row"], f["message"]) for f in report["findings"]]


def composite(columns, nulls="equal"):
    return {"composite_unique": [{"name": "k", "columns": columns, "nulls": nulls}]}


DUP = "Composite rule `k` found a duplicate key"
NULL_KEY = "Composite rule `k` rejects null keys"


@pytest.mark.parametrize("a,b,nulls,expected", [
    ([1, 1, 1], ["x", "y", "x"], "equal", [(2, DUP)]),
    ([1, 1], [None, None], "equal", [(1, DUP)]),
    ([1, 1], [None, None], "reject", [(0, NULL_KEY), (1, NULL_KEY)]),
    # Duplicates come in the order of their key bytes: a null cell (0x00)
    # before a value (0x01).
    ([1, None, 1, None], ["x", "y", "x", "y"], "equal", [(3, DUP), (2, DUP)]),
    ([1, 1, 1], ["x", "x", "x"], "equal", [(1, DUP), (2, DUP)]),
])
def test_composite(a, b, nulls, expected):
    table = pa.table({"a": pa.array(a, pa.int64()), "b": pa.array(b, pa.string())})
    report = run(table, composite(["a", "b"], nulls), batch=2)
    assert found(report) == [("composite_unique", "$dataset", row, m) for row, m in expected]


def test_keys_match_only_within_one_physical_type():
    # The same values in columns of different types never make equal keys:
    # a key column is always compared with itself, and a null in position 1
    # differs from a null in position 2.
    table = pa.table({"a": pa.array([5, None], pa.int32()), "b": pa.array([None, 5], pa.int64())})
    assert found(run(table, composite(["a", "b"]))) == []
    table = pa.table({"t": pa.array([0, 0], pa.timestamp("ms", "UTC")), "d": pa.array([1, 1], pa.decimal128(5, 1)),
                      "f": pa.array([0.0, -0.0]), "v": pa.array(["é", "é"], pa.string_view())})
    assert [f[2] for f in found(run(table, composite(["t", "d", "v"])))] == [1]
    assert found(run(table, composite(["t", "f"]))) == []


def test_nested_key_values_fail_but_nested_nulls_do_not():
    nulls = pa.table({"a": [1, 1], "l": pa.array([None, None], pa.list_(pa.int64()))})
    assert [f[2] for f in found(run(nulls, composite(["a", "l"])))] == [1]
    values = pa.table({"a": [1, 1], "l": pa.array([None, [1]], pa.list_(pa.int64()))})
    with pytest.raises(cw.SchemaError) as info:
        run(values, composite(["a", "l"]))
    assert str(info.value) == "Unsupported Arrow type `composite uniqueness for List(Int64)` for canonical fingerprinting"


def random_pairs(n, seed):
    rng = random.Random(seed)
    a = [rng.choice([None, rng.randrange(40)]) for _ in range(n)]
    b = [rng.choice([None, "x", "y", "zz", ""]) for _ in range(n)]
    return pa.table({"a": pa.array(a, pa.int64()), "b": pa.array(b, pa.large_string())}), list(zip(a, b))


def python_duplicate_rows(keys):
    seen, rows = set(), []
    for i, k in enumerate(keys):
        if k in seen:
            rows.append(i)
        seen.add(k)
    return rows


@pytest.mark.parametrize("limits", [{}, {"max_memory_bytes": 1 << 16}])
def test_duplicates_against_python_counting(limits, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    table, keys = random_pairs(4000, 3)
    expected = python_duplicate_rows(keys)
    report = run(table, composite(["a", "b"]), batch=333, max_samples=50, **limits)
    assert report["violation_count"] == len(expected)
    rows = [f[2] for f in found(report)]
    assert len(rows) == 50 and set(rows) <= set(expected)
    if limits:  # a small memory limit makes the store spill sorted runs
        assert report["metrics"]["exact_runs"] > 0 and report["metrics"]["spill_bytes"] > 0
    else:
        assert report["metrics"]["exact_runs"] == 0
    assert os.listdir(tmp_path) == []  # the spill directory went with the run


def test_every_duplicate_counts_but_only_samples_are_findings():
    table = pa.table({"a": [7] * 1001, "b": ["q"] * 1001})
    report = run(table, composite(["a", "b"]), max_samples=100)
    assert report["violation_count"] == 1000 and len(report["findings"]) == 100 and report["truncated"]


def conditional(nulls="equal", columns=("id",)):
    when = {"left": {"column": "status"}, "op": "eq", "right": {"literal": "open"}}
    return {"conditional_unique": [{"name": "c", "columns": list(columns), "when": when, "nulls": nulls}]}


def test_conditional_unique_among_selected_rows():
    table = pa.table({"id": pa.array([1, 1, 1, None, None], pa.int64()),
                      "status": ["open", "closed", "open", "closed", "open"]})
    report = run(table, conditional(), batch=2)
    assert found(report) == [("conditional_unique", "$dataset", 2, "Rule `c` found a duplicate among the rows it selects")]
    # A null key is checked only where the comparison selects the row.
    report = run(table, conditional("reject"), batch=2)
    assert found(report) == [("conditional_unique", "$dataset", 4, "Rule `c` rejects null keys"),
                             ("conditional_unique", "$dataset", 2, "Rule `c` found a duplicate among the rows it selects")]


def test_conditional_unique_with_two_column_comparison_and_null_policy():
    table = pa.table({"id": [1, 1, 2, 2], "x": [1, 2, None, 3], "y": [1, 2, None, 4]})
    when = {"left": {"column": "x"}, "op": "eq", "right": {"column": "y"}, "nulls": "equal"}
    rules = {"conditional_unique": [{"name": "c", "columns": ["id"], "when": when}]}
    assert [f[2] for f in found(run(table, rules))] == [1]


def mutex(mode, columns=("a", "b", "c")):
    return {"mutually_exclusive": [{"name": "x", "columns": list(columns), "mode": mode}]}


@pytest.mark.parametrize("mode,columns,row,message", [
    ("at_most_one", ("a", "b", "c"), (1, None, 3), "Rule `x` allows at most one of its columns; this row fills a, c"),
    ("at_most_one", ("a", "b", "c"), (None, None, None), None),
    ("exactly_one", ("a", "b", "c"), (None, None, None), "Rule `x` needs exactly one of its columns; this row fills none"),
    ("exactly_one", ("a", "b", "c"), (None, 2, None), None),
    ("exactly_one", ("c", "a"), (1, 2, 3), "Rule `x` needs exactly one of its columns; this row fills c, a"),
    ("at_most_one", ("a", "a"), (1, None, None), "Rule `x` allows at most one of its columns; this row fills a, a"),
])
def test_mutually_exclusive(mode, columns, row, message):
    table = pa.table({k: pa.array([v], pa.int64()) for k, v in zip("abc", row)})
    expected = [("mutually_exclusive", "$dataset", 0, message)] if message else []
    assert found(run(table, mutex(mode, columns))) == expected


def test_mutually_exclusive_keeps_the_separator_after_an_empty_column_name():
    table = pa.table({"": pa.array([1], pa.int64()), "b": pa.array([2], pa.int64())})
    assert found(run(table, mutex("at_most_one", ("", "b")))) == [
        ("mutually_exclusive", "$dataset", 0, "Rule `x` allows at most one of its columns; this row fills , b")]


def test_mutually_exclusive_rows_over_batches_and_a_full_collector():
    rng = random.Random(9)
    rows = [tuple(rng.choice([None, 1]) for _ in range(3)) for _ in range(700)]
    table = pa.table({k: pa.array([r[i] for r in rows], pa.int64()) for i, k in enumerate("abc")})
    bad = [i for i, r in enumerate(rows) if sum(v is not None for v in r) != 1]
    report = run(table, mutex("exactly_one"), batch=100, max_samples=7)
    assert report["violation_count"] == len(bad)
    assert [f[2] for f in found(report)] == bad[:7]
