"""validate_arrow against the same checks written with pyarrow.compute.

10 million rows with int64, float64, string and timestamp columns; a contract
with not_null, bounds, allowed values, a pattern, lengths and one row rule.
Both sides are timed in the same run on the same table; the script prints
rows per second and the ratio (pyarrow.compute time / validate_arrow time,
above 1 when validate_arrow is faster).

    PYTHONPATH=build/dev python3 benchmarks/validate.py [rows] [--many-codes] [--records]

The string column holds six currency codes by default; --many-codes draws
every value from all 17576 three-letter codes instead, so that the text rules
see mostly distinct values.

Three cases run on the same data: the table in one batch with a handful of
violations; the same table cut into batches of 65,536 rows; and a table
where 30% of the cells of every checked column fail (the findings sample
fills at once and the rest are counted).

A second part times dataset rules on the same rows: sum, mean, std_dev,
monotonicity and null_ratio against the same figures from pyarrow.compute,
and composite_unique over two columns (with row_count_hint) against a
pyarrow group-by count; the figures of both sides are compared.
"""

import json
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _corbelwick as cw

from _common import ARGS, RECORDS, best_of as best_of_runs, emit, peak_growth

ROWS = int(ARGS[0]) if ARGS else 10_000_000
MANY_CODES = "--many-codes" in sys.argv
REPEAT = 3


def best_of(fn, repeat=REPEAT):
    return best_of_runs(fn, repeat)


def make_table(n, fail_fraction=None):
    rng = np.random.default_rng(7)
    amount = rng.integers(0, 1_000_000, n, dtype=np.int64)
    price = rng.uniform(0.0, 500.0, n)
    ts = rng.integers(1_600_000_000_000_000, 1_700_000_000_000_000, n, dtype=np.int64)
    if MANY_CODES:
        letters = [chr(c) for c in range(ord("A"), ord("Z") + 1)]
        codes = np.array([a + b + c for a in letters for b in letters for c in letters], dtype=object)
    else:
        codes = np.array(["EUR", "USD", "GBP", "CHF", "JPY", "SEK"], dtype=object)
    currency = codes[rng.integers(0, len(codes), n)]
    # A handful of violations of every kind, and some nulls.
    amount_mask = rng.random(n) < 0.001
    amount[rng.integers(0, n, 50)] = -1
    price[rng.integers(0, n, 50)] = 900.0
    currency[rng.integers(0, n, 50)] = "eur"
    if fail_fraction is not None:
        amount[rng.random(n) < fail_fraction] = -1
        price[rng.random(n) < fail_fraction] = 900.0
        currency[rng.random(n) < fail_fraction] = "eur"
        ts[rng.random(n) < fail_fraction] = 1_000_000_000_000_000
    return pa.table({
        "amount": pa.array(amount, mask=amount_mask),
        "price": pa.array(price),
        "currency": pa.array(currency, pa.string()),
        "ts": pa.array(ts, pa.timestamp("us", tz="UTC")),
        "limit": pa.array(np.full(n, 1_000_000, dtype=np.int64)),
    })


CONTRACT = json.dumps({
    "version": "corbelwick.contract.v2",
    "columns": {
        "amount": {"not_null": True, "min": 0, "max": 999_999},
        "price": {"min": 0, "max": 500},
        "currency": {"not_null": True, "allowed": ["EUR", "USD", "GBP", "CHF", "JPY", "SEK"],
                     "pattern": "^[A-Z]{3}$", "min_length": 3, "max_length": 3},
        "ts": {"not_null": True, "min": "2020-01-01T00:00:00Z", "max": "2030-01-01T00:00:00Z"},
    },
    "row_rules": [
        {"name": "amount_below_limit", "compare": {"left": {"column": "amount"}, "op": "lt", "right": {"column": "limit"}}},
    ],
})


def with_pyarrow_compute(t, samples=100):
    """The same checks as the contract: a count per rule and the first rows."""
    found = {}

    def rule(name, mask):
        mask = pc.fill_null(mask, False)
        found[name] = (pc.sum(mask).as_py() or 0, pc.indices_nonzero(mask)[:samples])

    lo_ts = pa.scalar(1_577_836_800_000_000, pa.timestamp("us", tz="UTC"))
    hi_ts = pa.scalar(1_893_456_000_000_000, pa.timestamp("us", tz="UTC"))
    amount, price, currency, ts = t["amount"], t["price"], t["currency"], t["ts"]
    rule("amount.not_null", pc.is_null(amount))
    rule("amount.min", pc.less(amount, 0))
    rule("amount.max", pc.greater(amount, 999_999))
    rule("price.nan", pc.is_nan(price))
    rule("price.min", pc.less(price, 0.0))
    rule("price.max", pc.greater(price, 500.0))
    rule("currency.not_null", pc.is_null(currency))
    rule("currency.pattern", pc.invert(pc.match_substring_regex(currency, "^[A-Z]{3}$")))
    allowed = pa.array(["EUR", "USD", "GBP", "CHF", "JPY", "SEK"])
    rule("currency.allowed", pc.invert(pc.is_in(currency, value_set=allowed)))
    length = pc.utf8_length(currency)
    rule("currency.min_length", pc.less(length, 3))
    rule("currency.max_length", pc.greater(length, 3))
    rule("ts.not_null", pc.is_null(ts))
    rule("ts.min", pc.less(ts, lo_ts))
    rule("ts.max", pc.greater(ts, hi_ts))
    rule("amount_below_limit", pc.invert(pc.less(amount, t["limit"])))
    return found



def make_dataset_table(n):
    rng = np.random.default_rng(11)
    amount = rng.integers(-1_000_000, 1_000_000, n, dtype=np.int64)
    price = rng.normal(100.0, 15.0, n)
    seq = np.cumsum(rng.integers(0, 3, n, dtype=np.int64))
    # Two key columns whose pairs repeat now and then.
    k1 = rng.integers(0, n // 4, n, dtype=np.int64)
    k2 = rng.integers(0, 8, n, dtype=np.int64)
    return pa.table({
        "amount": pa.array(amount),
        "price": pa.array(price, mask=rng.random(n) < 0.01),
        "seq": pa.array(seq),
        "k1": pa.array(k1),
        "k2": pa.array(k2),
    })


def dataset_contract(rules):
    return json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": rules})


# Bounds that every figure violates, so that the messages carry the figures.
AGGREGATES = {
    "sum": [{"name": "total", "column": "amount", "max": "-1000000000000000"}],
    "mean": [{"name": "avg", "column": "price", "max": 0}],
    "std_dev": [{"name": "spread", "column": "price", "max": 0}],
    "monotonicity": [{"name": "ordered", "column": "seq", "direction": "increasing"}],
    "null_ratio": {"price": {"max": 0}},
}
COMPOSITE = {"composite_unique": [{"name": "pair", "columns": ["k1", "k2"]}]}


def aggregates_with_pyarrow_compute(t):
    price = t["price"]
    seq = t["seq"]
    return {
        "sum": pc.sum(t["amount"]).as_py(),
        "mean": pc.mean(price).as_py(),
        "std_dev": pc.stddev(price, ddof=0).as_py(),
        "out_of_order": pc.sum(pc.less(seq[1:], seq[:-1])).as_py() or 0,
        "null_ratio": price.null_count / len(price),
    }


def duplicates_with_pyarrow_group_by(t):
    groups = t.select(["k1", "k2"]).group_by(["k1", "k2"]).aggregate([([], "count_all")])
    return t.num_rows - groups.num_rows


def figure(report, rule):
    (message,) = [f["message"] for f in report["findings"] if f["rule"] == rule]
    return message


def dataset_rules_part(rows):
    table = make_dataset_table(rows)
    t_agg, report = best_of(lambda: cw.validate_arrow(table, dataset_contract(AGGREGATES)))
    t_pc, expected = best_of(lambda: aggregates_with_pyarrow_compute(table))
    assert f"totals {expected['sum']}," in figure(report, "sum")
    mean = float(figure(report, "mean").split(" has mean ")[1].split(" ")[0])
    std = float(figure(report, "std_dev").split(" has std_dev ")[1].split(" ")[0])
    assert abs(mean - expected["mean"]) <= 1e-9 * abs(expected["mean"]), (mean, expected["mean"])
    assert abs(std - expected["std_dev"]) <= 1e-9 * expected["std_dev"], (std, expected["std_dev"])
    assert expected["out_of_order"] == 0 and not [f for f in report["findings"] if f["rule"] == "monotonicity"]

    t_cu, report = best_of(lambda: cw.validate_arrow(table, dataset_contract(COMPOSITE), row_count_hint=rows))
    t_gb, duplicates = best_of(lambda: duplicates_with_pyarrow_group_by(table))
    assert report["violation_count"] == duplicates, (report["violation_count"], duplicates)

    t_all, report = best_of(lambda: cw.validate_arrow(table, dataset_contract({**AGGREGATES, **COMPOSITE}),
                                                   row_count_hint=rows))
    emit("dataset rules: sum, mean, std_dev, monotonicity, null_ratio", t_agg, t_pc, "pyarrow.compute", rows)
    emit("dataset rules: composite_unique (k1, k2), hinted", t_cu, t_gb, "pyarrow group_by count", rows)
    if RECORDS:
        return
    print(f"dataset rules, rows: {rows:,}  duplicate pairs: {duplicates:,}")
    print(f"sum+mean+std_dev+monotonicity+null_ratio: {t_agg:.3f} s   pyarrow.compute: {t_pc:.3f} s   "
          f"ratio (validate_arrow / pyarrow.compute): {t_agg / t_pc:.2f}")
    print(f"composite_unique (k1, k2):                {t_cu:.3f} s   pyarrow group_by:  {t_gb:.3f} s   "
          f"ratio (validate_arrow / pyarrow group_by): {t_cu / t_gb:.2f}")
    print(f"all six rules in one contract:            {t_all:.3f} s   (spill bytes {report['metrics']['spill_bytes']:,})")


def run_case(work, table):
    cw.validate_arrow(table, CONTRACT, max_samples=100)  # warm
    (t_cw, report), peak = peak_growth(lambda: best_of(lambda: cw.validate_arrow(table, CONTRACT, max_samples=100)))
    t_pc, found = best_of(lambda: with_pyarrow_compute(table))
    expected = sum(count for count, _ in found.values())
    assert report["violation_count"] == expected, (work, report["violation_count"], expected)
    emit(work, t_cw, t_pc, "pyarrow.compute", table.num_rows, peak)
    if not RECORDS:
        print(f"{work}: violations {report['violation_count']:,}")
        print(f"  validate_arrow:  {t_cw:.3f} s  {ROWS / t_cw / 1e6:.1f} M rows/s")
        print(f"  pyarrow.compute: {t_pc:.3f} s  {ROWS / t_pc / 1e6:.1f} M rows/s")
        print(f"  ratio (pyarrow.compute / validate_arrow): {t_pc / t_cw:.2f}")


def main():
    codes = "17576 distinct codes" if MANY_CODES else "6 distinct codes"
    if not RECORDS:
        print(f"rows: {ROWS:,} ({codes})")
    table = make_table(ROWS)
    run_case(f"validate, one batch ({codes})", table)
    batched = pa.Table.from_batches(table.to_batches(max_chunksize=65536))
    run_case(f"validate, batches of 65,536 rows", batched)
    run_case(f"validate, 30% of cells fail", make_table(ROWS, fail_fraction=0.3))
    dataset_rules_part(ROWS)


if __name__ == "__main__":
    main()
