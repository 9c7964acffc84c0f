"""Pattern rules: the same findings whichever way a value is decided.

Anchored sequences of ASCII classes are decided by the kernel's own runs and
plain text by a substring test; the rest, and every value whose outcome
depends on a byte above 0x7F, by the expression engine. Wrapping a pattern in
a non-capturing group changes nothing it matches but leaves it to the engine
alone, so the engine is the oracle for each case below.
"""

import json

import numpy as np
import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import v2

# Pieces of values: ASCII letters, digits, punctuation, white space and
# controls, and characters whose classes only the engine knows (Unicode
# digits, letters, spaces, a word joiner, an emoji).
PIECES = ["a", "b", "z", "A", "Q", "0", "7", "9", "-", ".", "_", "@", " ", "\t", "\n", "\x0b", "\x00", "]", "^",
          "\\", "ab", "AB-", "é", "٣", "日", "\u00a0", "\u2028", "\u200d", "😀", "ß"]

PATTERNS = [
    "^[A-Z]{2}-[0-9]{3}$",
    r"^[A-Z]{2}-\d{3}$",
    r"^\d+$",
    r"^\D*$",
    r"^\w+$",
    r"^\W?\w*$",
    r"^\s*\S+$",
    r"^\S{2,}",
    "^a.b",
    "^.*$",
    "^[^a]+$",
    "^[]a]*[-0-9]?$",
    r"^[\d_.]+@[\w-]{1,3}$",
    r"^[a-z]{0,2}\.[0-9]{2}",
    "^$",
    "^",
    "$",
    "",
    "ab",
    "AB-",
    r"a\.b",
    "b$",
    r"^\^\\\]\[\$\.\*$",
    "^a*?b+?$",
    "^a{2}b{1,}c{0,3}$",
    # Counts that vary before a class sharing bytes with theirs: the engine.
    "^a*a$",
    r"^\w*\d$",
    "^[a-z]?[a-c]",
]


# Values that the rarer patterns above match, and near misses.
HITS = ["a.b", "xa.by", "aab", "aabbc", "aabbbcccc", "aab\n", "^\\][$.*", "^\\][$.*é", "ab.12x", "ab.1", "a", "aa", "x7", "77"]


def values(seed, n):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        k = int(rng.integers(0, 7))
        out.append("".join(PIECES[int(i)] for i in rng.integers(0, len(PIECES), k)))
    return out


def ids(n, seed):
    """Mostly well-formed IDs with a few broken ones."""
    rng = np.random.default_rng(seed)
    base = [f"{'ABCXYZ'[i % 6]}{'QRS'[i % 3]}-{int(x):03d}" for i, x in enumerate(rng.integers(0, 1000, n))]
    for i in rng.integers(0, n, n // 20):
        base[int(i)] = base[int(i)].replace("-", "٣" if i % 2 else "_")
    return base


def pattern_findings(table, pattern, **kwargs):
    report = cw.validate_arrow(table, v2({"s": {"pattern": pattern}}), max_samples=1_000_000, **kwargs)
    return report["violation_count"], report["findings"]


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("string_type", [pa.string(), pa.large_string(), pa.string_view()])
def test_the_kernel_agrees_with_the_engine(pattern, string_type):
    vals = values(len(pattern), 3000) + ids(500, 1) + HITS
    table = pa.table({"s": pa.array(vals, string_type)})
    ours = pattern_findings(table, pattern)
    engine = pattern_findings(table, f"(?:{pattern})")
    assert ours == engine
    assert 0 < ours[0] < len(vals) or pattern in ("", "^", "$", "^.*$")


@pytest.mark.parametrize("pattern,value,matches", [
    (r"^\d{3}$", "1٣3", True),        # a Unicode digit
    (r"^\w+$", "café", True),
    (r"^\s$", "\u00a0", True),
    (r"^\S$", "\u00a0", False),
    ("^[a-z]+$", "abcé", False),
    ("^.$", "\n", False),
    ("^[^a]$", "\n", True),
    ("^[^a]$", "é", True),
    ("^a$", "a\n", False),            # $ is the end of the text, not of a line
    ("b$", "ab\n", False),
    ("ab", "xaby", True),
    ("^x{2,3}y?$", "xxxx", False),
    ("^x{2,3}y?$", "xxxy", True),
])
def test_values_on_either_side_of_ascii(pattern, value, matches):
    table = pa.table({"s": pa.array([value], pa.string())})
    count, _ = pattern_findings(table, pattern)
    assert count == (0 if matches else 1)
    assert pattern_findings(table, f"(?:{pattern})")[0] == count


def test_conditional_assertions_agree_with_the_engine():
    vals = values(7, 2000)
    kinds = ["a" if i % 3 else "b" for i in range(len(vals))]
    table = pa.table({"kind": pa.array(kinds), "s": pa.array(vals)})

    def run(pattern):
        rules = [{"name": "r", "when": {"left": {"column": "kind"}, "op": "eq", "right": {"literal": "a"}},
                  "assert": {"column": "s", "pattern": pattern}}]
        return cw.validate_arrow(table, v2({"kind": {}, "s": {}}, row_rules=rules), max_samples=1_000_000)["findings"]

    for pattern in (r"^\w+$", "^[^a]*$", "ab"):
        assert run(pattern) == run(f"(?:{pattern})")
        assert run(pattern)


def test_repeated_and_distinct_values_in_many_small_batches():
    vals = ids(4000, 3) + values(11, 4000)
    table = pa.table({"s": pa.array(vals)})
    small = pa.Table.from_batches(table.to_batches(max_chunksize=7))
    for pattern in ("^[A-Z]{2}-[0-9]{3}$", r"^(?:[A-Z]{2}|\d)-[0-9]{3}$"):
        assert pattern_findings(small, pattern) == pattern_findings(table, pattern)
