"""Malformed contracts through validate_arrow: the reader's first fault
reaches Python with its exception class, code, message and JSON path (or no
path attribute at all for reader and text faults)."""

import json

import pyarrow as pa
import pytest

import _corbelwick as cw

TABLE = pa.table({"a": pa.array([1, 2], pa.int64())})

V1 = "corbelwick.contract.v1"
V2 = "corbelwick.contract.v2"
CMP = {"left": {"column": "a"}, "op": "lt", "right": {"literal": 5}}
ASSERT = {"column": "a", "not_null": True}
PRIMITIVES = (
    "one of `boolean`, `int8`, `int16`, `int32`, `int64`, `uint8`, `uint16`, `uint32`, `uint64`, "
    "`float32`, `float64`, `date32`, `date64`, `utf8`, `large_utf8`, `utf8_view`, `binary`, "
    "`large_binary`, `binary_view`"
)
NO_PATH = object()


def doc(version, **members):
    return json.dumps({"version": version, **members})


def ratio(**null_ratio):
    return doc(V2, dataset_rules={"null_ratio": null_ratio})


# (contract text, class, code, message, path or NO_PATH)
CASES = [
    # Text and version dispatch.
    ("", cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "Invalid contract JSON: EOF while parsing a value at line 1 column 0", NO_PATH),
    ('{"version": "corbelwick.contract.v1"}}', cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "Invalid contract JSON: trailing characters at line 1 column 38", NO_PATH),
    ("[]", cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     'Contract version must be a string: use "corbelwick.contract.v1" or "corbelwick.contract.v2" (not a number)',
     "$.version"),
    (doc("corbelwick.contract.v3"), cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "Unsupported contract version `corbelwick.contract.v3`", "$.version"),
    # Version 1 document checks, then its reader.
    (doc(V1, status=None, zzz=1), cw.ContractError, "CW_CONTRACT_UNKNOWN_FIELD",
     'The field `status` belongs to V2: set version to "corbelwick.contract.v2"; '
     "omitted Python versions default to V1", "$.version"),
    (doc(V1, columns={"unit price": {"foo": 1}}), cw.ContractError, "CW_CONTRACT_UNKNOWN_FIELD",
     "Unknown contract field `foo`", '$.columns["unit price"].foo'),
    (doc(V1, columns={"a": 5}), cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "Rules for column `a` must be a JSON object", "$.columns.a"),
    (doc(V1, max_findings=-1), cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "Invalid contract value: invalid number", NO_PATH),
    # Version 2 pre-pass: names inserted as they are.
    (doc(V2, columns={"unit price": {"foo": 1}}), cw.ContractError, "CW_CONTRACT_UNKNOWN_FIELD",
     "Unknown contract field `foo`", "$.columns.unit price.foo"),
    (doc(V2, row_rules={}), cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "row_rules must be an array", "$.row_rules"),
    (doc(V2, row_rules=[{"name": "r", "when": None, "assert": ASSERT}]), cw.ContractError,
     "CW_CONTRACT_INVALID_JSON", "Expected a JSON object", "$.row_rules[0].when"),
    # Column-type diagnostic: quoted name in message and path, hint last.
    (doc(V2, columns={'a"b': {"type": "integer"}}), cw.ContractError, "CW_CONTRACT_INVALID_TYPE",
     'Column "a\\"b", field `type`: unknown variant `integer`, expected ' + PRIMITIVES
     + ". Choose the Arrow width explicitly, for example `int64`.", '$.columns["a\\"b"].type'),
    (doc(V2, columns={"a": {"type": {"name": "decimal128", "precision": 256, "scale": 0}}}), cw.ContractError,
     "CW_CONTRACT_INVALID_TYPE", 'Column "a", field `type`: invalid value: integer `256`, expected u8.',
     '$.columns["a"].type'),
    # Version 2 reader faults carry no path, also for unknown dataset-rule members.
    (doc(V2, dataset_rules={"row_counts": {}}), cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "Invalid V2 contract value: unknown field `row_counts`, expected one of `row_count`, `monotonicity`, "
     "`gap_detection`, `mutually_exclusive`, `sum`, `mean`, `std_dev`, `composite_unique`, "
     "`conditional_unique`, `row_count_delta`, `balance_equal`, `max_dominant_value_ratio`, `references`, "
     "`null_ratio`, `distinct_count`, `distinct_ratio`", NO_PATH),
    (doc(V2, status="Draft"), cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "Invalid V2 contract value: unknown variant `Draft`, expected `active` or `draft`", NO_PATH),
    # Document-level checks; duplicate names and ratios raise the base class.
    (doc(V2, row_rules=[{"name": "r", "compare": CMP}, {"name": "r", "compare": CMP}]), cw.CorbelWickError,
     "CW_CONTRACT_DUPLICATE_RULE", "Row rule name `r` is empty or duplicated", "$.row_rules[1].name"),
    (doc(V2, row_rules=[{"name": "r", "when": CMP}]), cw.ContractError, "CW_CONTRACT_INVALID_JSON",
     "A row rule must contain either compare or both when and assert", "$.row_rules[0]"),
    (doc(V2, row_rules=[{"name": "r", "compare": CMP, "when": CMP, "assert": ASSERT}]), cw.ContractError,
     "CW_CONTRACT_INVALID_JSON", "A row rule must contain either compare or both when and assert",
     "$.row_rules[0]"),
    (ratio(a={"min": 1.5}), cw.CorbelWickError, "CW_CONTRACT_INVALID_RATIO",
     "Ratio bounds must be finite values between zero and one", "$.dataset_rules.null_ratio.a.min"),
    (ratio(a={"min": 0.5, "max": 0.2}), cw.CorbelWickError, "CW_CONTRACT_INVALID_RATIO",
     "Ratio minimum exceeds maximum", "$.dataset_rules.null_ratio.a"),
    (doc(V2, dataset_rules={"composite_unique": [{"name": "k", "columns": ["a"]}]}), cw.ContractError,
     "CW_CONTRACT_INVALID_JSON", "Composite uniqueness requires at least two columns",
     "$.dataset_rules.composite_unique[0].columns"),
    (doc(V2, dataset_rules={"references": [["r", ["a", "b"], "ref", ["x"]]]}), cw.ContractError,
     "CW_CONTRACT_INVALID_JSON", "A reference rule pairs key columns by position, so both sides need equal lengths",
     "$.dataset_rules.references[0].reference_columns"),
]


@pytest.mark.parametrize("contract,cls,code,message,path", CASES)
def test_malformed_contract_reaches_python(contract, cls, code, message, path):
    with pytest.raises(cw.CorbelWickError) as info:
        cw.validate_arrow(TABLE, contract)
    exc = info.value
    assert type(exc) is cls
    assert exc.code == code
    assert str(exc) == message
    assert exc.args == (message,)
    if path is NO_PATH:
        assert not hasattr(exc, "path")
    else:
        assert exc.path == path


def test_reader_fault_comes_before_a_bad_thread_count():
    # The contract is read before threads is looked at.
    with pytest.raises(cw.ContractError) as info:
        cw.check_arrow(TABLE, doc(V2, foo=1), threads=0)
    assert info.value.code == "CW_CONTRACT_UNKNOWN_FIELD"
    assert info.value.path == "$.foo"
