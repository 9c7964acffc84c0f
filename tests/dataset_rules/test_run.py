"""Dataset rules in a run: row-count deltas against bound datasets, the
order of findings across kinds and batches, retention and empty input."""

import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import dataset_rules, v2


def ints(n):
    return pa.table({"c": pa.array(range(n), pa.int64())})


def delta(n, bound_rows, **ratios):
    rules = {"row_count_delta": [{"name": "d", "against_reference": "prev", **ratios}]}
    report = cw.validate_arrow(ints(n), dataset_rules(rules), references=[("prev", ints(bound_rows))])
    return [(f["rule"], f["column"], f["row"], f["message"]) for f in report["findings"]]


def moved(change, n, bound_rows, clause):
    return [("row_count_delta", "$dataset", None,
             f"Rule `d` moved {change} against `prev` ({n} rows against {bound_rows}), which is {clause}")]


@pytest.mark.parametrize("n,bound_rows,ratios,expected", [
    (150, 100, {"max_ratio": 0.2}, moved("0.5", 150, 100, "above the maximum 0.2")),
    (80, 100, {"min_ratio": -0.1}, moved("-0.2", 80, 100, "below the minimum -0.1")),
    (120, 100, {"max_ratio": 0.2}, []),
    (0, 100, {"min_ratio": -0.5}, moved("-1", 0, 100, "below the minimum -0.5")),
    (200, 100, {"max_ratio": 0.5}, moved("1", 200, 100, "above the maximum 0.5")),
    # Both clauses would apply: the minimum is tested first.
    (150, 100, {"min_ratio": 1, "max_ratio": 0}, moved("0.5", 150, 100, "below the minimum 1")),
    (5, 0, {}, [("row_count_delta", "$dataset", None, "Rule `d` compares against `prev`, which has no rows")]),
    (5, 5, {}, []),
])
def test_row_count_delta(n, bound_rows, ratios, expected):
    assert delta(n, bound_rows, **ratios) == expected


def test_a_dataset_named_by_two_rules_is_read_once():
    # A one-pass stream: read twice, the second rule would see no rows.
    batches = (pa.record_batch([pa.array([i, i], pa.int64())], names=["c"]) for i in range(3))
    reader = pa.RecordBatchReader.from_batches(pa.schema([("c", pa.int64())]), batches)
    rules = {"row_count_delta": [{"name": "d", "against_reference": "prev", "max_ratio": -0.6},
                                 {"name": "e", "against_reference": "prev", "min_ratio": 0.5}]}
    report = cw.validate_arrow(ints(3), dataset_rules(rules), references=[("prev", reader)])
    assert [f["message"] for f in report["findings"]] == [
        "Rule `d` moved -0.5 against `prev` (3 rows against 6), which is above the maximum -0.6",
        "Rule `e` moved -0.5 against `prev` (3 rows against 6), which is below the minimum 0.5",
    ]


def test_bindings_row_count_rules_need_or_leave():
    rules = {"row_count_delta": [{"name": "d", "against_reference": "prev"}]}
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(ints(1), dataset_rules(rules), references=[("other", ints(1))])
    assert (str(info.value), info.value.code, info.value.path) == (
        "Row count rule `d` needs a dataset bound to `prev`", "CW_REFERENCE_UNBOUND", "$.dataset_rules.row_count_delta[d]")
    # What the rules take is no longer bound; only the rest is refused.
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(ints(1), dataset_rules(rules), references=[("zed", ints(1)), ("prev", ints(1)), ("b", ints(1))])
    assert (str(info.value), info.value.code) == ("No reference rule uses the bound dataset(s): b, zed",
                                                  "CW_REFERENCE_UNBOUND")


TABLE = pa.table({
    "k": pa.array([1, 1, None, 3, 3, 2], pa.int64()),
    "v": pa.array([5.0, 4.0, None, 1.0, 1.0, 9.0]),
    "u": pa.array([1, 2, 3, 3, 4, 5], pa.int64()),
})

EVERY_KIND = v2(
    columns={"u": {"unique": True}},
    dataset_rules={
        "row_count": {"max": 2},
        "null_ratio": {"v": {"max": 0}},
        "distinct_count": {"k": {"max": 1}},
        "distinct_ratio": {"k": {"max": 0.1}},
        "composite_unique": [{"name": "cu", "columns": ["k", "v"], "nulls": "reject"}],
        "monotonicity": [{"name": "mo", "column": "v", "direction": "decreasing", "nulls": "reject"}],
        "gap_detection": [{"name": "ga", "column": "k", "expected_step": 0.5, "nulls": "reject"}],
        "mutually_exclusive": [{"name": "mx", "columns": ["k", "v"]}],
        "sum": [{"name": "su", "column": "u", "max": 0}],
        "mean": [{"name": "me", "column": "v", "max": 0}],
        "std_dev": [{"name": "sd", "column": "v", "max": 0}],
        "conditional_unique": [{"name": "co", "columns": ["k"], "when": {"left": {"column": "u"}, "op": "gt",
                                                                         "right": {"literal": 0}}, "nulls": "reject"}],
        "row_count_delta": [{"name": "rd", "against_reference": "prev", "max_ratio": 0}],
        "balance_equal": [{"name": "ba", "left_column": "u", "right_column": "v"}],
        "max_dominant_value_ratio": [{"name": "dv", "column": "k", "max": 0.1}],
    },
)

# Per batch: monotonicity, gap detection, conditional, mutually exclusive,
# composite (the update order); then unique, row-count delta and the final
# order of the dataset rules.
EXPECTED_ORDER = [
    # batch 0: rows 0-2
    ("monotonicity", 2), ("gap_detection", 2), ("conditional_unique", 2), ("mutually_exclusive", 0),
    ("mutually_exclusive", 1), ("composite_unique", 2),
    # batch 1: rows 3-5
    ("monotonicity", 5), ("mutually_exclusive", 3), ("mutually_exclusive", 4), ("mutually_exclusive", 5),
    ("unique", 3), ("row_count_delta", None),
    ("balance_equal", None), ("max_dominant_value_ratio", None), ("mean", None), ("std_dev", None), ("sum", None),
    ("gap_detection", 3), ("row_count", None), ("null_ratio", None), ("distinct_count", None), ("distinct_ratio", None),
    ("composite_unique", 4), ("conditional_unique", 1), ("conditional_unique", 4),
]


def test_findings_follow_the_update_and_finish_orders():
    report = cw.validate_arrow(TABLE.to_reader(max_chunksize=3), EVERY_KIND, references=[("prev", ints(1))])
    assert [(f["rule"], f["row"]) for f in report["findings"]] == EXPECTED_ORDER
    assert report["violation_count"] == len(EXPECTED_ORDER) and not report["truncated"]


def test_retention_counts_everything():
    report = cw.validate_arrow(TABLE.to_reader(max_chunksize=3), EVERY_KIND, references=[("prev", ints(1))],
                               max_samples=4)
    assert [(f["rule"], f["row"]) for f in report["findings"]] == EXPECTED_ORDER[:4]
    assert report["violation_count"] == len(EXPECTED_ORDER) and report["truncated"]
    report = cw.validate_arrow(TABLE, EVERY_KIND, references=[("prev", ints(1))], max_samples=0)
    assert report["findings"] == [] and report["violation_count"] == len(EXPECTED_ORDER)


def test_empty_input():
    # Zero rows: only the rules that judge a count or a missing value speak.
    report = cw.validate_arrow(TABLE.schema.empty_table(), EVERY_KIND, references=[("prev", ints(1))])
    assert [(f["rule"], f["message"]) for f in report["findings"]] == [
        ("mean", "Rule `me` had no value to take a mean from"),
        ("std_dev", "Rule `sd` had no value to take a std_dev from"),
    ]
    assert report["rows"] == 0
