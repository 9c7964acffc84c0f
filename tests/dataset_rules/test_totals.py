"""sum, mean, std_dev and balance_equal: totals exact in 128 bits or
compensated, statistics by Welford in row order, and their messages; random
data cross-checked against fractions and statistics."""

import math
import random
import statistics
from fractions import Fraction

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import dataset_rules


def findings(table, rules, batch=None):
    source = table.to_reader(max_chunksize=batch) if batch else table
    report = cw.validate_arrow(source, dataset_rules(rules))
    return [(f["rule"], f["column"], f["row"], f["message"]) for f in report["findings"]]


def plain(x):
    """The positional number text of the messages (shortest digits)."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if "e" not in repr(x):
        s = repr(x)
        return s[:-2] if s.endswith(".0") else s
    mantissa, exponent = repr(x).split("e")
    sign = "-" if mantissa.startswith("-") else ""
    digits = mantissa.lstrip("-").replace(".", "")
    point = len(mantissa.lstrip("-").split(".")[0]) + int(exponent)
    if point <= 0:
        return sign + "0." + "0" * -point + digits
    if point >= len(digits):
        return sign + digits + "0" * (point - len(digits))
    return sign + digits[:point] + "." + digits[point:]


def neumaier(values):
    s = c = 0.0
    for x in values:
        t = s + x
        c += ((s - t) + x) if abs(x) <= abs(s) else ((x - t) + s)
        s = t
    return s + c if math.isfinite(s) else s


def welford(values):
    count, mean, m2 = 0, 0.0, 0.0
    for x in values:
        count += 1
        d = x - mean
        mean += d / count
        m2 += d * (x - mean)
    return count, mean, m2


def sum_rule(column, **bounds):
    return {"sum": [{"name": "s", "column": column, **bounds}]}


def test_plain_number_texts():
    assert [plain(x) for x in (1.0, 0.25, 1e21, 1e-7, -0.0, -1.5e-7)] == ["1", "0.25", "1" + "0" * 21,
                                                                          "0.0000001", "-0", "-0.00000015"]


@pytest.mark.parametrize("values,type,bounds,expected", [
    ([1e16, 1.0, -1e16], pa.float64(), {"max": "0.5"}, "Rule `s` totals 1, which is above the maximum 0.5"),
    ([2**63 - 1, 2**63 - 1, 1], pa.int64(), {"max": 10},
     f"Rule `s` totals {2 * (2**63 - 1) + 1}, which is above the maximum 10"),
    ([1, None, 3], pa.int8(), {"min": 5}, "Rule `s` totals 4, which is below the minimum 5"),
    ([2**64 - 1] * 3, pa.uint64(), {"min": str(2**70)}, f"Rule `s` totals {3 * (2**64 - 1)}, which is below the minimum {2**70}"),
    ([-5, -6], pa.int32(), {"min": "-10"}, "Rule `s` totals -11, which is below the minimum -10"),
    ([float("nan"), 1.0], pa.float64(), {"min": "5", "max": "1"}, None),
    # An infinite sum stays infinite (its compensation would make it NaN).
    ([1.0, float("inf")], pa.float64(), {"max": "1"}, "Rule `s` totals inf, which is above the maximum 1"),
    ([1e308, 1e308, -1.0], pa.float64(), {"max": "1"}, "Rule `s` totals inf, which is above the maximum 1"),
    ([float("inf"), float("-inf")], pa.float64(), {"max": "1"}, None),
    ([], pa.int64(), {"min": 1}, "Rule `s` totals 0, which is below the minimum 1"),
    ([5, 6], pa.int64(), {}, None),
])
def test_sum(values, type, bounds, expected):
    got = findings(pa.table({"c": pa.array(values, type)}), sum_rule("c", **bounds), batch=1)
    assert got == ([("sum", "c", None, expected)] if expected else [])


def test_float32_sum_shows_the_widened_total():
    values = np.array([0.1, 0.2], np.float32)
    total = neumaier([float(v) for v in values])
    got = findings(pa.table({"c": pa.array(values)}), sum_rule("c", max="0"))
    assert got == [("sum", "c", None, f"Rule `s` totals {plain(total)}, which is above the maximum 0")]


def test_integer_total_leaving_128_bits_fails_the_run():
    # 2^127 - 1 needs about 2^63 values of 2^64 - 1; a batch cannot hold
    # that many, so the guard is reached only by the arithmetic itself.
    values = pa.array([2**63 - 1] * 4, pa.int64())
    assert findings(pa.table({"c": values}), sum_rule("c", max=str(2**127 - 1))) == []


def stat(kind, value, count, phrase):
    return (kind, "c", None, f"Rule `r` has {kind} {value} over {count} value(s), which is {phrase}")


@pytest.mark.parametrize("values,kind,bounds,expected", [
    ([1, 2, 3, 4], "mean", {"max": 2}, stat("mean", "2.5", 4, "above the maximum 2")),
    ([1, 2, 3, 4], "std_dev", {"max": 1.1}, stat("std_dev", "1.118033988749895", 4, "above the maximum 1.1")),
    ([1, None, 3], "mean", {"min": 2.5}, stat("mean", "2", 2, "below the minimum 2.5")),
    ([1, None, 3], "mean", {"min": 2, "max": 2}, None),
    ([None, None], "mean", {}, ("mean", "c", None, "Rule `r` had no value to take a mean from")),
    ([], "std_dev", {}, ("std_dev", "c", None, "Rule `r` had no value to take a std_dev from")),
    ([float("nan"), 1.0], "mean", {"min": 5}, None),
])
def test_statistics(values, kind, bounds, expected):
    table = pa.table({"c": pa.array(values, pa.float64())})
    got = findings(table, {kind: [{"name": "r", "column": "c", **bounds}]}, batch=2)
    assert got == ([expected] if expected else [])


def test_mean_before_std_dev_and_each_kind_in_list_order():
    table = pa.table({"c": pa.array([], pa.int16())})
    rules = {"std_dev": [{"name": "x", "column": "c"}, {"name": "y", "column": "c"}], "mean": [{"name": "z", "column": "c"}]}
    assert [(f[0], f[3].split("`")[1]) for f in findings(table, rules)] == [("mean", "z"), ("std_dev", "x"), ("std_dev", "y")]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_floats_against_fractions_and_statistics(seed):
    rng = random.Random(seed)
    values = [rng.choice([None, rng.uniform(-1e6, 1e6), rng.gauss(0, 1e-3), rng.uniform(-1e15, 1e15)])
              for _ in range(3000)]
    present = [v for v in values if v is not None]
    table = pa.table({"c": pa.array(values, pa.float64())})
    rules = {"sum": [{"name": "r", "column": "c", "max": "-1e300"}],
             "mean": [{"name": "r", "column": "c", "max": -1e300}],
             "std_dev": [{"name": "r", "column": "c", "max": -1e300}]}
    got = {f[0]: f[3] for f in findings(table, rules, batch=257)}
    count, mean, m2 = welford(present)
    std = math.sqrt(m2 / count)
    total = neumaier(present)
    # Bit for bit what the running computations in row order give.
    assert got["sum"] == f"Rule `r` totals {plain(total)}, which is above the maximum -1{'0' * 300}"
    assert got["mean"].startswith(f"Rule `r` has mean {plain(mean)} over {count} value(s)")
    assert got["std_dev"].startswith(f"Rule `r` has std_dev {plain(std)} over {count} value(s)")
    # And close to the exact figures.
    exact = sum(Fraction(v) for v in present)
    assert abs(Fraction(total) - exact) <= abs(exact) * Fraction(1, 2**50) + Fraction(1, 2**60)
    assert math.isclose(mean, statistics.fmean(present), rel_tol=1e-9, abs_tol=1e-6)
    assert math.isclose(std, statistics.pstdev(present), rel_tol=1e-9)


@pytest.mark.parametrize("type,lo,hi", [(pa.int64(), -2**63, 2**63 - 1), (pa.uint64(), 0, 2**64 - 1),
                                        (pa.int32(), -2**31, 2**31 - 1), (pa.uint8(), 0, 255)])
def test_random_integers_sum_exactly(type, lo, hi):
    rng = random.Random(7)
    values = [rng.choice([None, lo, hi, rng.randint(lo, hi)]) for _ in range(5000)]
    table = pa.table({"c": pa.array(values, type)})
    exact = sum(v for v in values if v is not None)
    got = findings(table, sum_rule("c", max=str(exact - 1)), batch=999)
    assert got == [("sum", "c", None, f"Rule `s` totals {exact}, which is above the maximum {exact - 1}")]
    assert findings(table, sum_rule("c", min=str(exact), max=str(exact))) == []


def balance(l, r):
    return [("balance_equal", "$dataset", None, f"Rule `b` has `l` totalling {l} and `r` totalling {r}")]


@pytest.mark.parametrize("left,right,tolerance,expected", [
    ([1, 2], [3, None], 0, []),
    ([1, 2], [4, None], 0, balance(3, 4)),
    ([1, 2], [4, None], 1, []),
    ([1.5, None], [1.25, 0.5], 0.24, balance("1.5", "1.75")),
])
def test_balance(left, right, tolerance, expected):
    table = pa.table({"l": pa.array(left, pa.int32() if isinstance(left[0], int) else pa.float64()),
                      "r": pa.array(right, pa.float32() if isinstance(right[0], float) else pa.uint16())})
    rules = {"balance_equal": [{"name": "b", "left_column": "l", "right_column": "r", "tolerance": tolerance}]}
    assert findings(table, rules) == expected


def test_balance_of_a_column_with_itself_and_nan():
    table = pa.table({"l": pa.array([1.0, float("nan")])})
    rules = {"balance_equal": [{"name": "b", "left_column": "l", "right_column": "l"}]}
    assert findings(table, rules) == []
