"""The tables of docs/contract.md that name what the module does, checked
against it so that they cannot drift: the error codes with the class each
raises (and the calls that raise them), the spellings of types in
messages, which mistakes in a contract come with a path, the messages of
those without one and the members each names, which members read `null`
as absent, and which bounds the wrong way round refuse a contract."""
import json
import pathlib
import re

import pyarrow as pa
import pytest

import _corbelwick as cw
import _corbelwick_testing as testing
from invalid_utf8 import BAD, text_column

PAGE = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "contract.md").read_text(encoding="utf-8")
TICKED = re.compile(r"`([^`]+)`")


def table_after(heading):
    """The body rows of the first Markdown table after `heading`, as lists
    of cell texts."""
    rows = []
    for line in PAGE[PAGE.index(heading):].splitlines()[1:]:
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            break
    return rows[2:]


def contract(**members):
    return json.dumps({"version": "corbelwick.contract.v2", **members})


# ---------------------------------------------------------------------------
# Error codes

ERRORS = {TICKED.fullmatch(code).group(1): (TICKED.fullmatch(cls).group(1), when)
          for code, cls, when in table_after("### Error codes")}


def class_named(text):
    assert text.startswith("cw."), text
    return getattr(cw, text.removeprefix("cw."))


def code_of(value):
    """The code text and class of the engine's code number `value`."""
    with pytest.raises(cw.CorbelWickError) as info:
        testing.hook("error", ("contract", value, "m", None))
    return info.value.code, type(info.value)


def test_the_table_lists_every_code_with_the_class_it_raises():
    module = dict(code_of(value) for value in range(23))
    assert len(module) == 23 and set(ERRORS) == set(module)
    for code, (cls, _) in ERRORS.items():
        assert class_named(cls) is module[code], code


T = pa.table({"id": [1, 2, 3], "s": ["a", "b", "c"]})
ID_RULE = {"name": "positive", "compare": {"left": {"column": "id"}, "op": "gt", "right": {"literal": 0}}}
REFERENCE = {"references": [{"name": "known", "columns": ["s"], "reference": "other", "reference_columns": ["s"]}]}


def evidence():
    return cw.check_with_evidence_arrow(T, contract())["evidence"]


def inconsistent_evidence():
    document = evidence()
    document["result"]["valid"] = False
    return json.dumps(document)


def failing_reader():
    schema = pa.schema([("id", pa.int64())])

    def batches():
        yield pa.record_batch([pa.array([1])], schema=schema)
        raise KeyboardInterrupt

    return pa.RecordBatchReader.from_batches(schema, batches())


def stored_report():
    return json.dumps(cw.validate_arrow(T, contract()))


def without(text, member):
    """A JSON object's text without one of its members."""
    return json.dumps({name: value for name, value in json.loads(text).items() if name != member})


KEY = cw.generate_signing_keypair()["private_key"]

# Calls that raise each code, one or more per cause the table names.
TRIGGERS = {
    "CW_CONTRACT_INVALID_JSON": [
        lambda: cw.validate_arrow(T, "{"),
        lambda: cw.validate_arrow(T, json.dumps({"version": "corbelwick.contract.v3"})),
        lambda: cw.validate_arrow(T, contract(dataset_rules={"row_counts": {}})),
        lambda: cw.validate_arrow(T, contract(row_rules=[
            {**ID_RULE, "compare": {**ID_RULE["compare"], "left": {"colum": "id"}}}])),
        lambda: cw.validate_arrow(T, contract(columns={"id": {"unique": "yes"}})),
        lambda: cw.check_arrow(T, contract(), threads=0),
        lambda: cw.check_partitions_arrow([T], contract(), threads=0),
        lambda: cw.diff_arrow(T, T, ["id"], spill="always"),
        lambda: cw.profile_arrow(T, distinct="approx"),
        lambda: cw.scan_pii_arrow(T, fingerprint_mode="Stable"),
        lambda: cw.scan_pii_arrow(T, fingerprint_mode="stable", fingerprint_key="abc", key_id="k"),
        lambda: cw.check_partitions_arrow([], contract()),
        lambda: cw.check_partitions_with_evidence_arrow([], contract()),
        lambda: cw.suggest_arrow(T, max_categories=0),
        lambda: cw.suggest_arrow(T, range_tolerance=-0.5),
        lambda: cw.fingerprint_arrow(T, version="v3"),
        lambda: cw.diff_arrow(T, T, ["id"], output_path="events.csv", output_format="csv"),
        lambda: cw.sign_evidence_receipt("not json", KEY),
        lambda: cw.sign_evidence_receipt("{}", KEY),
        lambda: cw.sign_evidence_receipt(without(json.dumps(evidence()), "engine"), KEY),
        lambda: cw.assemble_evidence_unchecked_arrow(T, contract(), "{"),
        lambda: cw.verify_proof_receipt_any("not json"),
        lambda: cw.review_markdown_json("{}", "{}", "label", []),
    ],
    "CW_CONTRACT_UNKNOWN_FIELD": [
        lambda: cw.validate_arrow(T, contract(colums={})),
        lambda: cw.validate_arrow(T, contract(columns={"id": {"mni": 0}})),
        lambda: cw.validate_arrow(T, contract(row_rules=[{**ID_RULE, "extra": 1}])),
        lambda: cw.validate_arrow(T, contract(row_rules=[{**ID_RULE, "compare": {**ID_RULE["compare"], "nuls": "skip"}}])),
        lambda: cw.validate_arrow(T, json.dumps({"version": "corbelwick.contract.v1", "status": "active"})),
    ],
    "CW_CONTRACT_INVALID_BOUND": [
        lambda: cw.validate_arrow(T, contract(columns={"id": {"min": "abc"}})),
        lambda: cw.validate_arrow(T, contract(columns={"s": {"pattern": "("}})),
        lambda: cw.validate_arrow(T, contract(dataset_rules={"max_dominant_value_ratio": [
            {"name": "d", "column": "id", "max": 1.5}]})),
    ],
    "CW_CONTRACT_INVALID_RATIO": [
        lambda: cw.validate_arrow(T, contract(dataset_rules={"null_ratio": {"id": {"max": 1.5}}})),
        lambda: cw.validate_arrow(T, contract(dataset_rules={"null_ratio": {"id": {"min": 0.5, "max": 0.1}}})),
        lambda: cw.validate_arrow(T, contract(dataset_rules={"distinct_ratio": {"id": {"min": -0.5}}})),
    ],
    "CW_CONTRACT_INVALID_TYPE": [lambda: cw.validate_arrow(T, contract(columns={"id": {"type": "int128"}}))],
    "CW_DRAFT_CONTRACT": [lambda: cw.validate_arrow(T, json.dumps(cw.suggest_arrow(T)))],
    "CW_CONTRACT_DUPLICATE_RULE": [
        lambda: cw.validate_arrow(T, contract(row_rules=[ID_RULE, ID_RULE])),
        lambda: cw.validate_arrow(T, contract(row_rules=[{**ID_RULE, "name": ""}])),
    ],
    "CW_CONTRACT_TYPE_MISMATCH": [
        lambda: cw.validate_arrow(T, contract(columns={"id": {"type": "int32"}})),
        lambda: cw.validate_arrow(T, contract(columns={"id": {"pattern": "x"}})),
        lambda: cw.validate_arrow(T, contract(row_rules=[
            {**ID_RULE, "compare": {**ID_RULE["compare"], "right": {"literal": "x"}}}])),
        lambda: cw.validate_arrow(T, contract(dataset_rules=REFERENCE),
                                  references=[("other", T.select(["s"]).cast(pa.schema([("s", pa.large_string())])))]),
    ],
    "CW_REFERENCE_UNBOUND": [
        lambda: cw.validate_arrow(T, contract(dataset_rules=REFERENCE)),
        lambda: cw.validate_arrow(T, contract(dataset_rules=REFERENCE), references=[("other", T), ("other", T)]),
        lambda: cw.validate_arrow(T, contract(), references=[("other", T)]),
    ],
    "CW_SCHEMA_MISMATCH": [
        lambda: cw.diff_arrow(T, T.select(["id"]), ["id"]),
        lambda: cw.detect_leakage_arrow(T, T.select(["id"]), []),
        lambda: cw.detect_leakage_arrow(T, T.cast(pa.schema([("id", pa.int32()), ("s", pa.string())])), ["id"]),
        lambda: cw.check_partitions_arrow([T, T.select(["id"])], contract()),
    ],
    "CW_MISSING_COLUMN": [
        lambda: cw.validate_arrow(T, contract(columns={"zz": {"not_null": True}})),
        lambda: cw.diff_arrow(T, T, ["zz"]),
        lambda: cw.detect_leakage_arrow(T, T, ["zz"]),
    ],
    "CW_UNSUPPORTED_TYPE": [
        lambda: cw.validate_arrow(pa.table({"d": pa.array(["a"]).dictionary_encode()}), contract()),
    ],
    "CW_DUPLICATE_KEY": [lambda: cw.diff_arrow(pa.table({"id": [1, 1]}), pa.table({"id": [1]}), ["id"])],
    "CW_NO_KEY_COLUMNS": [lambda: cw.diff_arrow(T, T, [])],
    "CW_RESOURCE_LIMIT": [
        lambda: cw.validate_arrow(T, contract(columns={"id": {"unique": True}}), max_memory_bytes=0),
        lambda: cw.diff_arrow(T.slice(0, 0), T, ["id"], output_path="events.jsonl", max_output_records=2,
                              spill="never"),
    ],
    "CW_CORRUPT_PARTITION": [
        lambda: cw.suggest_arrow(pa.table({"c": text_column(b"a", BAD)}), infer_categories=True),
    ],
    "CW_RECEIPT_INVALID": [
        lambda: cw.sign_evidence_receipt(json.dumps(evidence()), "xx"),
        lambda: cw.sign_evidence_receipt(inconsistent_evidence(), KEY),
        lambda: cw.assemble_evidence_unchecked_arrow(T.slice(0, 2), contract(), stored_report()),
        lambda: cw.assemble_evidence_unchecked_arrow(T, contract(), without(stored_report(), "findings")),
    ],
    "CW_ARROW": [
        lambda: cw.validate_arrow(failing_reader(), contract()),
        lambda: cw.validate_arrow(pa.chunked_array([[1, 2]]), contract()),
    ],
    "CW_IO": [
        lambda: cw.diff_arrow(T, T, ["id"], output_path="no/such/folder/events.jsonl", spill="never"),
    ],
}


def test_every_code_the_table_names_a_cause_of_is_raised_and_no_other():
    never = {code for code, (_, when) in ERRORS.items() if when.startswith("never")}
    assert set(TRIGGERS) == set(ERRORS) - never


@pytest.mark.parametrize("code", sorted(TRIGGERS))
def test_each_cause_raises_its_code_as_the_class_of_the_table(code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cls = class_named(ERRORS[code][0])
    for call in TRIGGERS[code]:
        with pytest.raises(cw.CorbelWickError) as info:
            call()
        assert (type(info.value), info.value.code) == (cls, code)


# The members of a stored report that binding it to its data reads.
READ_MEMBERS = ["valid", "violation_count", "truncated", "rows", "findings", "metrics", "resources",
                "compiled_plan_digest", "schema_digest", "contract_source_digest"]


def test_a_stored_report_lacking_a_member_is_refused_when_bound_and_signed_as_an_earlier_receipt():
    when = ERRORS["CW_RECEIPT_INVALID"][1]
    assert all(f"`{member}`" in when for member in READ_MEMBERS if not member.endswith("_digest"))
    report = stored_report()
    for member in json.loads(report):
        lacking = without(report, member)
        assert cw.sign_proof_receipt(lacking, KEY)["report"] == json.loads(lacking)
        if member not in READ_MEMBERS:
            cw.assemble_evidence_unchecked_arrow(T, contract(), lacking)
            continue
        with pytest.raises(cw.ReceiptError) as info:
            cw.assemble_evidence_unchecked_arrow(T, contract(), lacking)
        assert info.value.code == "CW_RECEIPT_INVALID"
    with pytest.raises(cw.ReceiptError, match="^Validation report is missing `findings`$"):
        cw.assemble_evidence_unchecked_arrow(T, contract(), without(report, "findings"))
    assert cw.sign_proof_receipt("[]", KEY)["report"] == []


def test_a_temporary_folder_that_does_not_exist_is_an_io_error(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "gone"))
    with pytest.raises(cw.CorbelWickIoError) as info:
        cw.validate_arrow(T, contract(columns={"id": {"unique": True}}))
    assert info.value.code == "CW_IO"


# ---------------------------------------------------------------------------
# Type names in messages

# A type of each pyarrow name the table uses, with one value of it.
PYARROW = {str(t): (t, value) for t, value in [
    (pa.bool_(), True), (pa.int8(), 1), (pa.int16(), 1), (pa.int32(), 1), (pa.int64(), 1),
    (pa.uint8(), 1), (pa.uint16(), 1), (pa.uint32(), 1), (pa.uint64(), 1), (pa.float32(), 1.0),
    (pa.float64(), 1.0), (pa.date32(), 1), (pa.date64(), 86_400_000), (pa.string(), "a"),
    (pa.large_string(), "a"), (pa.string_view(), "a"), (pa.binary(), b"a"), (pa.large_binary(), b"a"),
    (pa.binary_view(), b"a"), (pa.decimal128(38, 0), 1), (pa.timestamp("us", tz="UTC"), 1),
    (pa.timestamp("ns"), 1), (pa.list_(pa.int64()), [1]), (pa.struct([("a", pa.int64())]), {"a": 1}),
    (pa.float16(), None), (pa.null(), None), (pa.dictionary(pa.int32(), pa.string()), "a"),
    (pa.time64("us"), 1), (pa.duration("ms"), 1), (pa.decimal256(40, 2), 1),
]}
# The contract's names of a row, when its cell starts with one.
TYPE_ROWS = [[TICKED.findall(cell) if cell.startswith("`") else [] for cell in row] + [row[1]]
             for row in table_after("### Type names in messages")]


def one_value(t, value):
    if pa.types.is_dictionary(t):
        return pa.table({"x": pa.array([value]).dictionary_encode()})
    return pa.table({"x": pa.array([value], t)})


def message(table, declared):
    with pytest.raises(cw.ContractError) as info:
        cw.validate_arrow(table, contract(columns={"x": {"type": declared}}))
    return str(info.value)


@pytest.mark.parametrize("row", TYPE_ROWS, ids=[" ".join(row[0]) for row in TYPE_ROWS])
def test_a_row_of_the_type_table_is_what_the_module_says(row):
    pyarrow_names, contract_names, in_data, in_contract, contract_cell = row
    assert len(pyarrow_names) == len(in_data), row
    for i, name in enumerate(pyarrow_names):
        t, value = PYARROW[name]
        table = one_value(t, value)
        other = "utf8" if t == pa.int64() else "int64"
        assert message(table, other).endswith(f", found `{in_data[i]}`")
        if contract_names:
            declared = json.loads(contract_names[i])
            assert cw.validate_arrow(table, contract(columns={"x": {"type": declared}}))["valid"] is True
            elsewhere = pa.table({"x": pa.array([None], pa.int64() if t != pa.int64() else pa.string())})
            assert message(elsewhere, declared).startswith(f"Column `x` requires `{in_contract[i]}`, found")
        elif "cast first" in contract_cell:
            with pytest.raises(cw.SchemaError) as info:
                cw.validate_arrow(table, contract())
            assert info.value.code == "CW_UNSUPPORTED_TYPE"
        else:
            assert cw.validate_arrow(table, contract(columns={"x": {"not_null": True, "unique": True}}))["valid"]


# ---------------------------------------------------------------------------
# Which mistakes carry a path, and bounds the wrong way round: each row's
# members go into a version 2 contract checked against this table.

MISTAKES_DATA = pa.table({"id": [1, 2, 3], "s": ["a", "b", "c"]})


def refusal(members, **kwargs):
    with pytest.raises(cw.CorbelWickError) as info:
        cw.validate_arrow(MISTAKES_DATA, contract(**members), **kwargs)
    return info.value


def ticked(cell):
    (text,) = TICKED.findall(cell)
    return text


PATH_ROWS = table_after("### Which mistakes carry a path")


@pytest.mark.parametrize("row", PATH_ROWS, ids=[row[0] for row in PATH_ROWS])
def test_a_row_of_the_path_table_is_what_the_module_says(row):
    _, members, code, path = row
    error = refusal(json.loads(ticked(members)))
    assert error.code == ticked(code)
    if path == "none":
        assert not hasattr(error, "path")
    else:
        assert error.path == ticked(path)


def test_the_path_table_has_both_answers():
    assert {row[3] == "none" for row in PATH_ROWS} == {True, False}


# ---------------------------------------------------------------------------
# Mistakes without a path: each row's example gives the row's message, and
# each member, given a value of a wrong kind, gives a message that expects
# what the row naming the member expects.

PREFIX = "Invalid V2 contract value: "
QUIET_ROWS = table_after("### Mistakes without a path")


def expects(message):
    """What a message says the reader expected: the text after "expected ",
    or the whole message when it has none."""
    return message.split(", expected ", 1)[-1]


@pytest.mark.parametrize("row", QUIET_ROWS, ids=[row[0] for row in QUIET_ROWS])
def test_a_row_of_the_table_of_mistakes_without_a_path_is_what_the_module_says(row):
    message, _, _, members = row
    error = refusal(json.loads(ticked(members)))
    assert (error.code, hasattr(error, "path")) == ("CW_CONTRACT_INVALID_JSON", False)
    assert str(error) == PREFIX + ticked(message)


WHEN = {"left": {"column": "id"}, "op": "gt", "right": {"literal": 0}}


def row_rule(**members):
    return {"row_rules": [{"name": "r", **members}]}


def assertion(**members):
    return row_rule(when=WHEN, **{"assert": {"column": "id", **members}})


def dataset_rule(kind, **members):
    return {"dataset_rules": {kind: [{"name": "d", **members}]}}


GAP = {"column": "id", "expected_step": 1}
PAIR = {"left_column": "id", "right_column": "id"}
REFERENCED = {"columns": ["id"], "reference": "y", "reference_columns": ["id"]}
# (member as the table names it, members holding a value of a wrong kind)
WRONG_KINDS = [
    ("required", {"columns": {"id": {"required": 1}}}),
    ("not_null", {"columns": {"id": {"not_null": 1}}}),
    ("unique", {"columns": {"id": {"unique": []}}}),
    ("not_null", assertion(not_null=1)),
    ("pattern", {"columns": {"s": {"pattern": 1}}}),
    ("allowed", {"columns": {"s": {"allowed": [1]}}}),
    ("name", row_rule(name=1, compare=WHEN)),
    ("name", dataset_rule("sum", name=[], column="id")),
    ("column", assertion(column=1)),
    ("column", dataset_rule("sum", column=1)),
    ("reference", dataset_rule("references", **{**REFERENCED, "reference": 1})),
    ("against_reference", dataset_rule("row_count_delta", against_reference=1)),
    ("left_column", dataset_rule("balance_equal", **{**PAIR, "left_column": 1})),
    ("right_column", dataset_rule("balance_equal", **{**PAIR, "right_column": 1})),
    ("columns", dataset_rule("composite_unique", columns=["id", 1])),
    ("reference_columns", dataset_rule("references", **{**REFERENCED, "reference_columns": [1]})),
    ("min_length", {"columns": {"s": {"min_length": []}}}),
    ("max_length", {"columns": {"s": {"max_length": {}}}}),
    ("max_findings", {"max_findings": None}),
    ("row_count", {"dataset_rules": {"row_count": {"exact": []}}}),
    ("row_count", {"dataset_rules": {"row_count": {"min": {}}}}),
    ("row_count", {"dataset_rules": {"row_count": {"max": "9"}}}),
    ("distinct_count", {"dataset_rules": {"distinct_count": {"id": {"exact": []}}}}),
    ("distinct_count", {"dataset_rules": {"distinct_count": {"id": {"min": []}}}}),
    ("distinct_count", {"dataset_rules": {"distinct_count": {"id": {"max": []}}}}),
    ("max_gaps", dataset_rule("gap_detection", **GAP, max_gaps=[])),
    ("null_ratio", {"dataset_rules": {"null_ratio": {"id": {"min": []}}}}),
    ("null_ratio", {"dataset_rules": {"null_ratio": {"id": {"max": "x"}}}}),
    ("distinct_ratio", {"dataset_rules": {"distinct_ratio": {"id": {"min": []}}}}),
    ("distinct_ratio", {"dataset_rules": {"distinct_ratio": {"id": {"max": []}}}}),
    ("mean", dataset_rule("mean", column="id", min=[])),
    ("mean", dataset_rule("mean", column="id", max="x")),
    ("std_dev", dataset_rule("std_dev", column="id", min=[])),
    ("std_dev", dataset_rule("std_dev", column="id", max=[])),
    ("max_dominant_value_ratio", dataset_rule("max_dominant_value_ratio", column="id", max=None)),
    ("expected_step", dataset_rule("gap_detection", **{**GAP, "expected_step": []})),
    ("tolerance", dataset_rule("gap_detection", **GAP, tolerance=None)),
    ("tolerance", dataset_rule("balance_equal", **PAIR, tolerance=[])),
    ("min_ratio", dataset_rule("row_count_delta", against_reference="y", min_ratio=[])),
    ("max_ratio", dataset_rule("row_count_delta", against_reference="y", max_ratio=[])),
    ("min", {"columns": {"id": {"min": True}}}),
    ("max", {"columns": {"id": {"max": []}}}),
    ("min", assertion(min={})),
    ("max", assertion(max=False)),
    ("sum", dataset_rule("sum", column="id", min=[])),
    ("sum", dataset_rule("sum", column="id", max=True)),
    ("left", row_rule(compare={**WHEN, "left": {"column": "id", "x": 1}})),
    ("left", row_rule(compare={**WHEN, "left": {"column": 1}})),
    ("right", row_rule(compare={**WHEN, "right": {"literl": 0}})),
    ("left", row_rule(when={**WHEN, "left": {}}, **{"assert": {"column": "id"}})),
    ("right", row_rule(when={**WHEN, "right": 0}, **{"assert": {"column": "id"}})),
    ("left", dataset_rule("conditional_unique", columns=["id"], when={**WHEN, "left": {"colum": "id"}})),
    ("null_ratio", {"dataset_rules": {"null_ratio": []}}),
    ("distinct_ratio", {"dataset_rules": {"distinct_ratio": [1]}}),
    ("distinct_count", {"dataset_rules": {"distinct_count": 5}}),
    ("allowed", {"columns": {"s": {"allowed": {}}}}),
    ("columns", dataset_rule("mutually_exclusive", columns="id")),
    ("reference_columns", dataset_rule("references", **{**REFERENCED, "reference_columns": {}})),
    *[(kind, {"dataset_rules": {kind: {}}}) for kind in (
        "composite_unique", "conditional_unique", "mutually_exclusive", "monotonicity", "gap_detection", "sum",
        "mean", "std_dev", "balance_equal", "max_dominant_value_ratio", "references", "row_count_delta")],
    ("nan", {"columns": {"id": {"nan": 1}}}),
    ("op", row_rule(compare={**WHEN, "op": []})),
    ("nulls", row_rule(compare={**WHEN, "nulls": 1})),
    ("nulls", dataset_rule("composite_unique", columns=["id", "s"], nulls=[])),
    ("direction", dataset_rule("monotonicity", column="id", direction=1)),
    ("mode", dataset_rule("mutually_exclusive", columns=["id", "s"], mode=1)),
    ("status", {"status": []}),
    ("dataset_rules", {"dataset_rules": []}),
]
# Counts written as a number that is not a count.
NOT_COUNTS = [
    ("min_length", {"columns": {"s": {"min_length": -1}}}),
    ("max_length", {"columns": {"s": {"max_length": 2.5}}}),
    ("max_findings", {"max_findings": 1.0}),
    ("row_count", {"dataset_rules": {"row_count": {"exact": 1e2}}}),
    ("row_count", {"dataset_rules": {"row_count": {"min": 2**64}}}),
    ("row_count", {"dataset_rules": {"row_count": {"max": -3}}}),
    ("distinct_count", {"dataset_rules": {"distinct_count": {"id": {"exact": 0.5}}}}),
    ("max_gaps", dataset_rule("gap_detection", **GAP, max_gaps=-1)),
]


def quiet_rows_expecting(message):
    return [row for row in QUIET_ROWS if expects(ticked(row[0])) == expects(message)]


@pytest.mark.parametrize(("member", "members"), WRONG_KINDS + NOT_COUNTS,
                         ids=[f"{member}: {json.dumps(members)}" for member, members in WRONG_KINDS + NOT_COUNTS])
def test_the_table_of_mistakes_without_a_path_names_each_member_by_what_it_expects(member, members):
    error = refusal(members, references=[("y", MISTAKES_DATA)] if "against_reference" in json.dumps(members) else [])
    assert (error.code, hasattr(error, "path")) == ("CW_CONTRACT_INVALID_JSON", False), str(error)
    message = str(error).removeprefix(PREFIX)
    rows = quiet_rows_expecting(message)
    assert rows, f"no row of the table expects what {message!r} expects"
    assert any(f"`{member}`" in row[2] for row in rows), (member, message)


# The paragraph on members that read `null` as absent, and each such
# member with `null` in a contract.
NULL_PARAGRAPH = PAGE[PAGE.index("Some members read `null` as absent"):].split("\n\n", 1)[0]
NULL_ABSENT_TEXT, NULL_REFUSED_TEXT = NULL_PARAGRAPH.split("Every other member")
TIMESTAMP = {"name": "timestamp", "unit": "us", "timezone": None}
NULL_AS_ABSENT = [
    *[(member, {"columns": {"id": {member: None}}}) for member in ("type", "min", "max", "nan")],
    *[(member, {"columns": {"s": {member: None}}}) for member in ("pattern", "allowed", "min_length", "max_length")],
    *[(member, assertion(**{member: None})) for member in ("min", "max")],
    ("row_count", {"dataset_rules": {"row_count": None}}),
    *[(member, {"dataset_rules": {"row_count": {member: None}}}) for member in ("exact", "min", "max")],
    *[(member, {"dataset_rules": {"distinct_count": {"id": {member: None}}}}) for member in ("exact", "min", "max")],
    *[(member, {"dataset_rules": {kind: {"id": {member: None}}}})
      for kind in ("null_ratio", "distinct_ratio") for member in ("min", "max")],
    *[(member, dataset_rule(kind, column="id", **{member: None}))
      for kind in ("sum", "mean", "std_dev") for member in ("min", "max")],
    *[(member, dataset_rule("row_count_delta", against_reference="y", **{member: None}))
      for member in ("min_ratio", "max_ratio")],
]
NULL_REFUSED = [
    ("required", {"columns": {"id": {"required": None}}}),
    ("not_null", {"columns": {"id": {"not_null": None}}}),
    ("unique", {"columns": {"id": {"unique": None}}}),
    ("max_findings", {"max_findings": None}),
    ("status", {"status": None}),
    ("expected_step", dataset_rule("gap_detection", column="id", expected_step=None)),
]


def without_nulls(value):
    if isinstance(value, dict):
        return {name: without_nulls(v) for name, v in value.items() if v is not None}
    if isinstance(value, list):
        return [without_nulls(v) for v in value]
    return value


def plan_of(members):
    bind = [("y", MISTAKES_DATA)] if "row_count_delta" in json.dumps(members) else []
    return cw.validate_arrow(MISTAKES_DATA, contract(**members), references=bind)["compiled_plan_digest"]


@pytest.mark.parametrize(("member", "members"), NULL_AS_ABSENT, ids=[json.dumps(m) for _, m in NULL_AS_ABSENT])
def test_a_member_that_reads_null_as_absent_compiles_as_without_it(member, members):
    assert f"`{member}`" in NULL_ABSENT_TEXT
    assert plan_of(members) == plan_of(without_nulls(members))


def test_a_timestamp_without_time_zone_may_say_so_with_null():
    table = pa.table({"at": pa.array([0], pa.timestamp("us"))})
    plans = [cw.validate_arrow(table, contract(columns={"at": {"type": t}}))["compiled_plan_digest"]
             for t in (TIMESTAMP, without_nulls(TIMESTAMP))]
    assert plans[0] == plans[1] and "`timezone`" in NULL_ABSENT_TEXT


@pytest.mark.parametrize(("member", "members"), NULL_REFUSED, ids=[member for member, _ in NULL_REFUSED])
def test_the_other_members_refuse_null(member, members):
    assert f"`{member}`" in NULL_REFUSED_TEXT
    error = refusal(members)
    assert error.code == "CW_CONTRACT_INVALID_JSON" and "invalid type: null" in str(error)


BOUND_ROWS = table_after("### Bounds the wrong way round")
# Datasets of the table's schema that a rule with such bounds must all fail.
SOME_DATASETS = [MISTAKES_DATA, MISTAKES_DATA.slice(0, 0), pa.concat_tables([MISTAKES_DATA] * 5),
                 pa.table({"id": [None, 7], "s": ["a", None]}, schema=MISTAKES_DATA.schema)]


@pytest.mark.parametrize("row", BOUND_ROWS, ids=[row[0] for row in BOUND_ROWS])
def test_a_row_of_the_inverted_bounds_table_is_what_the_module_says(row):
    _, members, outcome = row
    members = json.loads(ticked(members))
    rules = members.get("dataset_rules", {})
    bind = {"references": [("y", MISTAKES_DATA)]} if "row_count_delta" in rules else {}
    if outcome.startswith("refused:"):
        code, path = TICKED.findall(outcome)
        error = refusal(members, **bind)
        assert (error.code, error.path) == (code, path)
    else:
        assert outcome == "accepted: every dataset fails"
        (kind,) = rules
        for data in SOME_DATASETS:
            report = cw.validate_arrow(data, contract(**members), **bind)
            assert {f["rule"] for f in report["findings"]} == {kind}, (data.num_rows, report["findings"])
