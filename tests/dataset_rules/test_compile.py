"""Dataset-rule compilation: every refusal with its code, message and path,
and the edge cases that compile."""

import json

import pyarrow as pa
import pytest

import _corbelwick as cw

TABLE = pa.table({
    "i": pa.array([1], pa.int64()),
    "u": pa.array([1], pa.uint8()),
    "f": pa.array([1.0], pa.float64()),
    "s": pa.array(["a"]),
    "d": pa.array([1], pa.date32()),
    "dec": pa.array([1], pa.decimal128(5, 2)),
    "l": pa.array([None], pa.list_(pa.int64())),
    "a b": pa.array([1], pa.int64()),
})

# Float16 has no schema digest, so a run over it fails after compiling.
HALF = TABLE.append_column("h", pa.array([1.0], pa.float16()))

# Infinite numbers never get this far: the JSON reader refuses them, so the
# compiler's finiteness checks are tested in C++ on syntax trees.


def contract(rules):
    return json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": rules})
CODES = {"missing": "CW_MISSING_COLUMN", "type": "CW_UNSUPPORTED_TYPE", "bound": "CW_CONTRACT_INVALID_BOUND"}


def refusal(rules, code, message, path):
    return pytest.param(rules, CODES[code], message, path, id=path)


def mono(column, name="m"):
    return {"name": name, "column": column, "direction": "increasing"}


REFUSALS = [
    refusal({"null_ratio": {"a  b": {"max": 0.5}}}, "missing", "Dataset rule column `a  b` is absent",
            "$.dataset_rules.null_ratio.a  b"),
    # Two missing map columns: the one first in byte order.
    refusal({"distinct_ratio": {"z": {}, "y": {}}}, "missing", "Dataset rule column `y` is absent",
            "$.dataset_rules.distinct_ratio.y"),
    refusal({"distinct_count": {"q": {"exact": 1}}}, "missing", "Distinct-count column `q` is absent",
            "$.dataset_rules.distinct_count.q"),
    refusal({"composite_unique": [{"name": "k", "columns": ["i", "q"]}]}, "missing",
            "Composite key column `q` is absent", "$.dataset_rules.composite_unique[0].columns[1]"),
    refusal({"references": [{"name": "r", "columns": ["i", "q", "p"], "reference": "x",
                             "reference_columns": ["a", "b", "c"]}]}, "missing",
            "Reference key column `q` is absent", "$.dataset_rules.references[0].columns[1]"),
    refusal({"monotonicity": [mono("i"), mono("q")]}, "missing", "Monotonicity column `q` is absent",
            "$.dataset_rules.monotonicity[1].column"),
    # Both numbers bad and the column missing: expected_step first.
    refusal({"gap_detection": [{"name": "g", "column": "q", "expected_step": 0, "tolerance": -1}]}, "bound",
            "`expected_step` must be a finite positive number", "$.dataset_rules.gap_detection[0].expected_step"),
    refusal({"gap_detection": [{"name": "g", "column": "q", "expected_step": -0.0}]}, "bound",
            "`expected_step` must be a finite positive number", "$.dataset_rules.gap_detection[0].expected_step"),
    refusal({"gap_detection": [{"name": "g", "column": "q", "expected_step": 1, "tolerance": -1}]}, "bound",
            "`tolerance` must be a finite non-negative number", "$.dataset_rules.gap_detection[0].tolerance"),
    refusal({"gap_detection": [{"name": "g", "column": "q", "expected_step": 1}]}, "missing",
            "Gap detection column `q` is absent", "$.dataset_rules.gap_detection[0].column"),
    refusal({"gap_detection": [{"name": "g", "column": "dec", "expected_step": 1}]}, "type",
            "Gap detection needs an ordered numeric or temporal column; `dec` is `Decimal128(5, 2)`",
            "$.dataset_rules.gap_detection[0].column"),
    refusal({"gap_detection": [{"name": "g", "column": "h", "expected_step": 1}]}, "type",
            "Gap detection needs an ordered numeric or temporal column; `h` is `Float16`",
            "$.dataset_rules.gap_detection[0].column"),
    refusal({"mutually_exclusive": [{"name": "x", "columns": ["q"]}]}, "bound",
            "`mutually_exclusive` needs at least two columns", "$.dataset_rules.mutually_exclusive[0].columns"),
    refusal({"mutually_exclusive": [{"name": "x", "columns": ["i", "q"]}]}, "missing",
            "Mutually exclusive column `q` is absent", "$.dataset_rules.mutually_exclusive[0].columns[1]"),
    refusal({"sum": [{"name": "t", "column": "q"}]}, "missing", "Sum column `q` is absent", "$.dataset_rules.sum[0].column"),
    refusal({"sum": [{"name": "t", "column": "dec"}]}, "type", "A total needs a numeric column; `dec` is `Decimal128(5, 2)`",
            "$.dataset_rules.sum[0].column"),
    refusal({"sum": [{"name": "t", "column": "h"}]}, "type", "A total needs a numeric column; `h` is `Float16`",
            "$.dataset_rules.sum[0].column"),
    refusal({"sum": [{"name": "t", "column": "i", "min": 12.0}]}, "bound", "`12.0` is not an integer total bound",
            "$.dataset_rules.sum[0].min"),
    refusal({"sum": [{"name": "t", "column": "i", "max": "1e3"}]}, "bound", "`1e3` is not an integer total bound",
            "$.dataset_rules.sum[0].max"),
    refusal({"sum": [{"name": "t", "column": "i", "max": " 12"}]}, "bound", "` 12` is not an integer total bound",
            "$.dataset_rules.sum[0].max"),
    refusal({"sum": [{"name": "t", "column": "i", "max": ""}]}, "bound", "`` is not an integer total bound",
            "$.dataset_rules.sum[0].max"),
    refusal({"sum": [{"name": "t", "column": "i", "max": "-"}]}, "bound", "`-` is not an integer total bound",
            "$.dataset_rules.sum[0].max"),
    refusal({"sum": [{"name": "t", "column": "i", "max": str(2**127)}]}, "bound",
            f"`{2**127}` is not an integer total bound", "$.dataset_rules.sum[0].max"),
    refusal({"sum": [{"name": "t", "column": "i", "min": str(-2**127 - 1)}]}, "bound",
            f"`{-2**127 - 1}` is not an integer total bound", "$.dataset_rules.sum[0].min"),
    refusal({"sum": [{"name": "t", "column": "f", "max": "inf"}]}, "bound", "`inf` is not a finite total bound",
            "$.dataset_rules.sum[0].max"),
    refusal({"sum": [{"name": "t", "column": "f", "min": "1e999"}]}, "bound", "`1e999` is not a finite total bound",
            "$.dataset_rules.sum[0].min"),
    refusal({"sum": [{"name": "t", "column": "f", "min": "abc"}]}, "bound", "`abc` is not a finite total bound",
            "$.dataset_rules.sum[0].min"),
    refusal({"std_dev": [{"name": "a", "column": "f"}, {"name": "b", "column": "q"}]}, "missing",
            "Statistic column `q` is absent", "$.dataset_rules.std_dev[1].column"),
    refusal({"mean": [{"name": "a", "column": "s"}]}, "type", "A statistic needs a numeric column; `s` is `Utf8`",
            "$.dataset_rules.mean[0].column"),
    refusal({"conditional_unique": [{"name": "c", "columns": [], "when": {"left": {"column": "i"}, "op": "eq",
                                                                          "right": {"literal": 1}}}]},
            "bound", "`conditional_unique` needs at least one column", "$.dataset_rules.conditional_unique[0].columns"),
    # A missing key column is reported before a bad comparison.
    refusal({"conditional_unique": [{"name": "c", "columns": ["q"], "when": {"left": {"column": "zz"}, "op": "eq",
                                                                             "right": {"literal": 1}}}]},
            "missing", "Conditional key column `q` is absent", "$.dataset_rules.conditional_unique[0].columns[0]"),
    refusal({"conditional_unique": [{"name": "c", "columns": ["i"], "when": {"left": {"column": "zz"}, "op": "eq",
                                                                             "right": {"literal": 1}}}]},
            "missing", "Relational column `zz` is absent", "$.dataset_rules.conditional_unique[0].when.left.column"),
    refusal({"row_count_delta": [{"name": "d", "against_reference": ""}]}, "bound",
            "`against_reference` must name a dataset", "$.dataset_rules.row_count_delta[0].against_reference"),
    refusal({"balance_equal": [{"name": "b", "left_column": "d", "right_column": "i"}]}, "type",
            "A balance needs numeric columns; `d` is `Date32`", "$.dataset_rules.balance_equal[0].left_column"),
    refusal({"balance_equal": [{"name": "b", "left_column": "i", "right_column": "q"}]}, "missing",
            "Column `q` is absent", "$.dataset_rules.balance_equal[0].right_column"),
    refusal({"max_dominant_value_ratio": [{"name": "v", "column": "q", "max": 1.0000001}]}, "bound",
            "`max` must be a ratio between 0 and 1", "$.dataset_rules.max_dominant_value_ratio[0].max"),
    refusal({"max_dominant_value_ratio": [{"name": "v", "column": "q", "max": -0.5}]}, "bound",
            "`max` must be a ratio between 0 and 1", "$.dataset_rules.max_dominant_value_ratio[0].max"),
    refusal({"max_dominant_value_ratio": [{"name": "v", "column": "q", "max": 0.5}]}, "missing",
            "Column `q` is absent", "$.dataset_rules.max_dominant_value_ratio[0].column"),
    # Kinds compile in their fixed order, whatever the document's order.
    refusal({"sum": [{"name": "t", "column": "q"}], "null_ratio": {"q": {}}}, "missing",
            "Dataset rule column `q` is absent", "$.dataset_rules.null_ratio.q"),
    refusal({"max_dominant_value_ratio": [{"name": "v", "column": "q", "max": 2}],
             "monotonicity": [mono("q")]}, "missing", "Monotonicity column `q` is absent",
            "$.dataset_rules.monotonicity[0].column"),
]


@pytest.mark.parametrize("rules,code,message,path", REFUSALS)
def test_refusals(rules, code, message, path):
    with pytest.raises(cw.CorbelWickError) as info:
        cw.validate_arrow(HALF, contract(rules))
    assert (info.value.code, str(info.value), info.value.path) == (code, message, path)


ACCEPTED = [
    {"distinct_count": {"i": {"exact": 5, "min": 10}}},
    {"composite_unique": [{"name": "k", "columns": ["i", "i"]}]},
    {"monotonicity": [mono("s"), mono("l")]},
    {"max_dominant_value_ratio": [{"name": "v", "column": "l", "max": 1}, {"name": "w", "column": "i", "max": 0}]},
    {"gap_detection": [{"name": "g", "column": "d", "expected_step": 1, "tolerance": -0.0}]},
    {"mutually_exclusive": [{"name": "x", "columns": ["i", "i"]}]},
    {"sum": [{"name": "t", "column": "i", "min": "+12", "max": str(2**127 - 1)},
             {"name": "u", "column": "i", "min": str(-2**127)}, {"name": "v", "column": "f", "max": 1e3},
             {"name": "w", "column": "u"}]},
    {"row_count_delta": [{"name": "d", "against_reference": " ", "min_ratio": -3, "max_ratio": -5}]},
    {"balance_equal": [{"name": "b", "left_column": "i", "right_column": "i"},
                       {"name": "c", "left_column": "u", "right_column": "f", "tolerance": 0}]},
]


@pytest.mark.parametrize("rules", ACCEPTED)
def test_accepted(rules):
    # row_count_delta needs its dataset bound at run time, not at compile time.
    refs = [(" ", pa.table({"x": [1]}))] if "row_count_delta" in rules else []
    report = cw.validate_arrow(TABLE, contract(rules), references=refs)
    assert report["rows"] == 1
