"""The contract source digest of the report: canonical JSON of the contract
text (checked against the rfc8785 package) hashed with its domain tag."""

import json

import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import contract_source_digest as oracle

TABLE = pa.table({"price": pa.array([1.5, -2.0]), "name": ["a\tb", "c"]})


DOC = {
    "version": "corbelwick.contract.v2",
    "max_findings": 7,
    "columns": {
        "price": {"min": -1.5, "max": 1e3},
        "name": {"pattern": "^[a-z]\t?", "allowed": ["a\tb", "c", "\u00e9", "\U0001F600", "\"/\\"]},
        # Absent from the table and without effect: only digested.
        "\U0001F600": {},
        "\ue000": {},
        "\u0007ctl": {},
    },
}


def texts():
    compact = json.dumps(DOC, separators=(",", ":"), ensure_ascii=False)
    pretty = json.dumps(DOC, indent=3, ensure_ascii=True, sort_keys=True)
    # Members in another order and numbers spelled otherwise.
    respelled = compact.replace('"min":-1.5', '"min":-15E-1').replace('"max":1000.0', '"max":1000')
    reordered = json.dumps(dict(reversed(list(DOC.items()))))
    return [compact, pretty, respelled, reordered]


def test_digest_ignores_formatting_and_matches_rfc8785():
    expected = oracle(DOC, "v2")
    for text in texts():
        report = cw.validate_arrow(TABLE, text)
        assert report["contract_source_digest"] == expected
        assert report["findings"] == [{"column": "price", "message": "Value is below the compiled minimum", "row": 1, "rule": "min"}]


def test_digest_changes_with_any_value_and_version():
    base = cw.validate_arrow(TABLE, json.dumps(DOC))["contract_source_digest"]
    changed = dict(DOC, max_findings=8)
    assert cw.validate_arrow(TABLE, json.dumps(changed))["contract_source_digest"] == oracle(changed, "v2") != base
    v1 = {"version": "corbelwick.contract.v1", "columns": {"price": {"max": 2}}}
    digest = cw.validate_arrow(TABLE, json.dumps(v1))["contract_source_digest"]
    assert digest == oracle(v1, "v1") and digest.startswith("cw-contract-v1:") and len(digest) == 79


def test_number_beyond_float_range_is_refused_while_digesting():
    # The reader keeps a literal's number text; only the canonical form
    # needs it as a float, and 1e400 has none.
    rule = {"name": "r", "compare": {"left": {"column": "price"}, "op": "lt", "right": {"literal": 12345}}}
    text = json.dumps({"version": "corbelwick.contract.v2", "row_rules": [rule]}).replace("12345", "1e400")
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(TABLE, text)
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"
    assert str(info.value) == "NaN and +/-Infinity are not permitted in JSON"
