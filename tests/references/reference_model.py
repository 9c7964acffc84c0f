"""An independent model of the reference checks: key tuples as bytes (for
the order in which missing keys become findings), and the expected report
entry and findings computed with Python sets and dictionaries."""
import json
import struct

import pyarrow as pa

import _corbelwick as cw

MISSING = "Reference rule `{}` found a key absent from `{}`"
NULL_KEY = "Reference rule `{}` rejects null keys"


def contract(*rules, dataset_rules=None, **top):
    """A version 2 contract with these reference rules, other dataset rules
    and top-level members."""
    rules = {"references": list(rules), **(dataset_rules or {})}
    return json.dumps({"version": "corbelwick.contract.v2", "dataset_rules": rules, **top})


def rule(name, columns, reference, reference_columns, nulls=None):
    out = {"name": name, "columns": columns, "reference": reference, "reference_columns": reference_columns}
    if nulls is not None:
        out["nulls"] = nulls
    return out


def cell_bytes(value, arrow_type):
    """Key cell bytes of the types the tests use: tag, then the value."""
    if pa.types.is_int64(arrow_type):
        return b"\x04" + struct.pack("<q", value)
    if pa.types.is_int32(arrow_type):
        return b"\x03" + struct.pack("<i", value)
    if pa.types.is_string(arrow_type):
        raw = value.encode()
        return b"\x13" + struct.pack("<Q", len(raw)) + raw
    raise AssertionError(f"no model for {arrow_type}")


def key_bytes(key, types):
    return b"".join(struct.pack("<Q", k) + cell_bytes(v, t) for k, (v, t) in enumerate(zip(key, types)))


def keys_of(table, columns):
    """{complete key: smallest row} and the rows whose key has a null."""
    first, null_rows = {}, []
    values = [table[c].to_pylist() for c in columns]
    for row, key in enumerate(zip(*values)):
        if any(v is None for v in key):
            null_rows.append(row)
        else:
            first.setdefault(key, row)
    return first, null_rows


def expected(local, local_columns, reference, reference_columns, name, reference_name, nulls="skip",
             retention=100):
    """The report entry, the retained findings and the violation count."""
    ours, null_rows = keys_of(local, local_columns)
    theirs, _ = keys_of(reference, reference_columns)
    types = [local.schema.field(c).type for c in local_columns]
    missing = sorted((k for k in ours if k not in theirs), key=lambda k: key_bytes(k, types))
    findings = []
    if nulls == "reject":
        findings += [("references", "$dataset", row, NULL_KEY.format(name)) for row in null_rows]
    findings += [("references", local_columns[0], ours[k], MISSING.format(name, reference_name)) for k in missing]
    entry = {
        "checked_distinct_keys": len(ours),
        "missing_distinct_keys": len(missing),
        "name": name,
        "reference": reference_name,
        "reference_distinct_keys": len(theirs),
        "reference_fingerprint": cw.fingerprint_arrow(reference, version="v2"),
        "reference_rows": reference.num_rows,
    }
    return entry, findings[:retention], len(findings)


def found(report):
    return [(f["rule"], f["column"], f["row"], f["message"]) for f in report["findings"]]
