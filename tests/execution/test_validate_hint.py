"""row_count_hint changes where the exact sets of a check cut their runs,
never whether the check fits in its budget nor what it reports.

The exact sets of one call (unique columns, distinct counts and ratios,
composite and conditional uniqueness, beside the reference keys) take
their buffers at their first values. Sized by the hint alone, the first
ones took the whole budget and a later small reservation was refused; they
now share it. A hinted check and the same check without the hint must end
the same way: the same report apart from the spill and memory figures, or
the same refusal.
"""

import json

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw


def outcome(call):
    """(the outcome, the report's metrics): the hint may change the metrics
    (runs, spill and memory figures), nothing else."""
    try:
        report = call()
    except cw.CorbelWickError as e:
        return ("refused", type(e).__name__, getattr(e, "resource", None)), None
    metrics = report.pop("metrics")
    return ("done", report), metrics


def hinted_and_plain(table, contract, rows, **kwargs):
    plain = outcome(lambda: cw.validate_arrow(table, contract, **kwargs))
    hinted = outcome(lambda: cw.validate_arrow(table, contract, row_count_hint=rows, **kwargs))
    return plain, hinted


def v2(dataset_rules=None, columns=None, **members):
    doc = {"version": "corbelwick.contract.v2", **members}
    if columns:
        doc["columns"] = columns
    if dataset_rules:
        doc["dataset_rules"] = dataset_rules
    return json.dumps(doc)


def test_distinct_counts_and_composite_keys_of_one_call_share_the_budget():
    n = 336_776
    table = pa.table({f"c{i}": pa.array(range(n), pa.int64()) for i in range(4)})
    contract = v2({"distinct_count": {f"c{i}": {"min": 1} for i in range(4)},
                   "composite_unique": [{"name": f"u{j}", "columns": [f"c{j}", f"c{j + 1}"]} for j in range(3)]})
    (plain, plain_metrics), (hinted, hinted_metrics) = hinted_and_plain(table, contract, n,
                                                                         max_memory_bytes=16 << 20)
    assert plain[0] == "done" and plain[1]["valid"] is True
    assert hinted == plain
    # The hint still does its work: fewer, larger runs.
    assert hinted_metrics["exact_runs"] < plain_metrics["exact_runs"]
    assert hinted_metrics["peak_memory_bytes"] <= 16 << 20


ROWS = 80_000


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    ids = np.arange(ROWS, dtype=np.int64)
    keys = np.array([f"k{i:08d}" for i in range(ROWS)], dtype=object)
    table = pa.table({
        "c0": pa.array(ids), "c1": pa.array(ids[::-1].copy()), "c2": pa.array(rng.integers(0, ROWS // 2, ROWS)),
        "c3": pa.array(ids * 3), "s0": pa.array(keys, pa.string()), "g": pa.array(rng.integers(0, 4, ROWS)),
        "s1": pa.array(keys[rng.integers(0, ROWS // 2, ROWS)], pa.string()),
    })
    # Every other key of s0 is bound, so half of them are missing.
    references = [("ids", pa.table({"id": pa.array(ids)})), ("keys", pa.table({"k": pa.array(keys[::2], pa.string())}))]
    return table, references


MIXES = {
    "unique columns": (v2(columns={**{f"c{i}": {"unique": True} for i in range(4)}, "s0": {"unique": True}}), {}),
    "distinct counts and composite keys": (v2({
        "distinct_count": {f"c{i}": {"min": 1} for i in range(4)},
        "composite_unique": [{"name": f"u{j}", "columns": [f"c{j}", f"c{j + 1}"]} for j in range(3)]}), {}),
    "conditional keys and a ratio": (v2({
        "conditional_unique": [{"name": f"cu{j}", "columns": [f"c{j}", "s0"],
                                "when": {"left": {"column": "g"}, "op": "lte", "right": {"literal": 2}}}
                               for j in range(3)],
        "distinct_ratio": {"c2": {"min": 0.1}},
        "composite_unique": [{"name": "cs", "columns": ["s0", "c2"]}]}), {}),
    "references beside keys and a unique column": (v2({
        "references": [{"name": "ra", "columns": ["c0"], "reference": "ids", "reference_columns": ["id"]},
                       {"name": "rb", "columns": ["s0"], "reference": "keys", "reference_columns": ["k"]}],
        "composite_unique": [{"name": "u", "columns": ["c0", "s0"]}],
        "distinct_count": {"c2": {"min": 1}, "s0": {"min": 1}}}, {"c3": {"unique": True}}), {"bound": True}),
    # Tens of thousands of duplicates kept as findings: their memory must
    # stay free beside the shared buffers.
    "many kept findings": (v2({
        "composite_unique": [{"name": "dup", "columns": ["c2", "g"]}],
        "distinct_count": {"c0": {"min": 1}, "c1": {"min": 1}}},
        {"c2": {"unique": True}, "s1": {"unique": True}}, max_findings=60_000), {"max_samples": 60_000}),
}

CASES = [(mix, mib) for mix in MIXES if mix != "many kept findings" for mib in (4, 6, 64)]
CASES += [("many kept findings", mib) for mib in (16, 24)]


@pytest.mark.parametrize("mix, mib", CASES, ids=[f"{mix}, {mib} MiB" for mix, mib in CASES])
def test_a_hinted_check_ends_as_the_plain_one(data, mix, mib):
    table, references = data
    contract, options = MIXES[mix]
    kwargs = {"max_memory_bytes": mib << 20, **options}
    if kwargs.pop("bound", False):
        kwargs["references"] = references
    (plain, plain_metrics), (hinted, hinted_metrics) = hinted_and_plain(table, contract, ROWS, **kwargs)
    assert plain[0] == "done"
    assert hinted == plain
    if mib == 64:
        assert hinted_metrics["exact_runs"] < plain_metrics["exact_runs"]


def composite_keys(count):
    return v2({"composite_unique": [{"name": f"k{j}", "columns": ["a", f"b{j}"]} for j in range(count)]})


@pytest.fixture(scope="module")
def keyed():
    n = 1_000_000
    rng = np.random.default_rng(33)
    k = np.arange(n, dtype=np.int64) * 3 + rng.integers(0, 3, n)
    k[rng.integers(0, n, 5_000)] = k[rng.integers(0, n, 5_000)]
    rng.shuffle(k)
    return pa.table({"a": k // 4 + 10**12, **{f"b{j}": (k % 4 + j).astype(np.int32) for j in range(3)}})


def test_a_hinted_set_that_fits_takes_its_whole_buffer(keyed):
    # One key set of a million rows takes 48 MB at its hinted size, which
    # fits in 56 MiB beside the rest of the call (though not in three
    # quarters of it): no runs at all, where the plain check writes one
    # every 16,384 keys.
    (plain, plain_metrics), (hinted, hinted_metrics) = hinted_and_plain(
        keyed, composite_keys(1), keyed.num_rows, max_memory_bytes=56 << 20)
    assert plain[0] == "done" and plain[1]["violation_count"] > 0
    assert hinted == plain
    assert hinted_metrics["exact_runs"] == 0 and hinted_metrics["spill_bytes"] == 0
    assert plain_metrics["exact_runs"] > 0
    assert hinted_metrics["peak_memory_bytes"] <= 56 << 20


def test_hinted_sets_that_do_not_fit_together_share_the_budget(keyed):
    # Three such sets would take 144 MB: they share the 56 MiB and spill,
    # in fewer runs than without the hint, with the same report.
    (plain, plain_metrics), (hinted, hinted_metrics) = hinted_and_plain(
        keyed, composite_keys(3), keyed.num_rows, max_memory_bytes=56 << 20)
    assert plain[0] == "done"
    assert hinted == plain
    assert 0 < hinted_metrics["exact_runs"] < plain_metrics["exact_runs"]
    assert hinted_metrics["peak_memory_bytes"] <= 56 << 20
