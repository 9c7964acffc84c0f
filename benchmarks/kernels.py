"""Single column rules against the same work done with pyarrow.compute.

One rule at a time on 10 million values, each in one batch:
  * min/max on int64 values that all pass      vs pc.min_max
  * max on int64 values that all fail           vs counting them with pc.greater + pc.sum
    (the findings sample fills at once; the rest are counted)
  * allowed on short strings (6 codes)          vs pc.is_in
  * pattern on short strings (6 codes)          vs pc.match_substring_regex
  * pattern on mostly distinct strings          vs pc.match_substring_regex
    (an ID format, plain text searched anywhere, and e-mail-like texts
    with a group, which only the regular-expression engine decides)
  * min_length/max_length on short strings      vs pc.utf8_length + comparisons
  * not_null on an int64 column, 30% null       vs pc.is_null + pc.sum

Prints the time of each side and the ratio (pyarrow time / our time; above
1 when the module is faster).

    PYTHONPATH=build/dev python3 benchmarks/kernels.py [rows] [--records]
"""

import json

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _corbelwick as cw

from _common import ARGS, RECORDS, best_of, emit, peak_growth

ROWS = int(ARGS[0]) if ARGS else 10_000_000
CODES = ["EUR", "USD", "GBP", "CHF", "JPY", "SEK"]


def contract(rules):
    return json.dumps({"version": "corbelwick.contract.v2", "columns": {"c": rules}})


def cases(n):
    rng = np.random.default_rng(5)
    ints = pa.array(rng.integers(0, 1_000_000, n, dtype=np.int64))
    codes = pa.array(np.array(CODES, dtype=object)[rng.integers(0, len(CODES), n)], pa.string())
    nulls = pa.array(rng.integers(0, 1_000_000, n, dtype=np.int64), mask=rng.random(n) < 0.3)
    allowed = pa.array(CODES)
    numbers = rng.integers(0, 10_000_000, n)
    ids = pa.array(np.char.add(np.array(["AB-", "CD-", "XY-"])[numbers % 3],
                               np.char.zfill(numbers.astype(str), 7)).astype(object), pa.string())
    mails = pa.array(np.char.add(np.char.add("user", numbers.astype(str)),
                                 np.array(["@example.com", "@mail.example.org", "@x-y.net"])[numbers % 3]
                                 ).astype(object), pa.string())
    id_format, mail_format = "^[A-Z]{2}-[0-9]{7}$", r"^[a-z0-9._]+@([a-z0-9-]+\.)+[a-z]{2,}$"
    return [
        ("min/max int64, all pass", ints, {"min": 0, "max": 1_000_000}, 0,
         "pc.min_max", lambda: pc.min_max(ints)),
        ("max int64, every value fails", ints, {"max": -1}, n,
         "pc.greater+sum", lambda: pc.sum(pc.greater(ints, -1))),
        ("allowed, short strings", codes, {"allowed": CODES}, 0,
         "pc.is_in", lambda: pc.is_in(codes, value_set=allowed)),
        ("pattern, short strings", codes, {"pattern": "^[A-Z]{3}$"}, 0,
         "pc.match_substring_regex", lambda: pc.match_substring_regex(codes, "^[A-Z]{3}$")),
        ("pattern, distinct IDs", ids, {"pattern": id_format}, 0,
         "pc.match_substring_regex", lambda: pc.match_substring_regex(ids, id_format)),
        ("pattern, distinct, plain text", mails, {"pattern": "example"}, int(np.sum(numbers % 3 == 2)),
         "pc.match_substring_regex", lambda: pc.match_substring_regex(mails, "example")),
        ("pattern with a group, distinct", mails, {"pattern": mail_format}, 0,
         "pc.match_substring_regex", lambda: pc.match_substring_regex(mails, mail_format)),
        ("min/max_length, short strings", codes, {"min_length": 3, "max_length": 3}, 0,
         "pc.utf8_length+compare",
         lambda: pc.or_(pc.less(pc.utf8_length(codes), 3), pc.greater(pc.utf8_length(codes), 3))),
        ("not_null int64, 30% null", nulls, {"not_null": True}, nulls.null_count,
         "pc.is_null+sum", lambda: pc.sum(pc.is_null(nulls))),
    ]


def main():
    if not RECORDS:
        print(f"rows={ROWS:,}")
        print(f"{'work':34s} {'ours ms':>9s} {'pc ms':>9s} {'ratio':>7s}")
    for work, array, rules, expected, base, base_fn in cases(ROWS):
        table = pa.table({"c": array})
        text = contract(rules)
        cw.validate_arrow(table, text)  # warm
        (ours, report), peak = peak_growth(lambda: best_of(lambda: cw.validate_arrow(table, text, max_samples=100)))
        assert report["violation_count"] == expected, (work, report["violation_count"], expected)
        theirs, _ = best_of(base_fn)
        emit(work, ours, theirs, base, ROWS, peak)
        if not RECORDS:
            print(f"{work:34s} {ours * 1e3:9.2f} {theirs * 1e3:9.2f} {theirs / ours:7.2f}")


if __name__ == "__main__":
    main()
