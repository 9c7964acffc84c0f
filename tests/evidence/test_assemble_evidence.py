"""assemble_evidence_unchecked_arrow: a stored report bound again to its data
and contract, and the reports it refuses."""
import json

import pyarrow as pa
import pytest

import _corbelwick as cw
from evidence_data import CONTRACT, table


def reformatted(doc):
    """The same document as another writer would store it."""
    return json.dumps(doc, indent=4, sort_keys=True, ensure_ascii=True)


def test_reassembly_from_a_stored_report_gives_identical_evidence(checked):
    _, contract, result = checked
    evidence = cw.assemble_evidence_unchecked_arrow(table(), contract, reformatted(result["report"]))
    assert evidence == result["evidence"]
    assert list(evidence) == list(result["evidence"])
    # The contract reformatted (white space, member order) binds as well.
    assert cw.assemble_evidence_unchecked_arrow(
        table(), reformatted(json.loads(contract)), json.dumps(result["report"])) == result["evidence"]
    # Keyword arguments, and a stream cut into other batches.
    cut = pa.RecordBatchReader.from_batches(table().schema, table().to_batches(max_chunksize=1))
    assert cw.assemble_evidence_unchecked_arrow(
        report_json=json.dumps(result["report"]), contract_json=contract, source=cut) == result["evidence"]


def changed(report, **members):
    out = dict(report)
    for name, value in members.items():
        if value is DELETE:
            del out[name]
        else:
            out[name] = value
    return out


DELETE = object()


@pytest.mark.parametrize(
    "edit,error,message",
    [
        (lambda r: changed(r, rows=6), cw.ReceiptError, "Evidence data has 5 rows but the validation report claims 6"),
        (lambda r: changed(r, rows=-5), cw.ReceiptError, "Validation report field `rows` must be an unsigned integer"),
        (lambda r: changed(r, rows=5.0), cw.ReceiptError, "Validation report field `rows` must be an unsigned integer"),
        (lambda r: [r], cw.ReceiptError, "Validation report field `rows` must be an unsigned integer"),
        (lambda r: changed(r, resources=DELETE), cw.ReceiptError, "Validation report is missing `resources`"),
        (lambda r: changed(r, resources=dict(r["resources"], threads=1)), cw.ContractError,
         "unknown field `threads`, expected one of `max_memory_bytes`, `max_temp_bytes`, `max_output_records`, "
         "`max_samples`"),
        (lambda r: changed(r, resources=[1, 2, 3]), cw.ContractError,
         "invalid length 3, expected struct ResourceLimits with 4 elements"),
        (lambda r: changed(r, contract_source_digest=DELETE), cw.ReceiptError,
         "Validation report field `contract_source_digest` must be a digest string"),
        (lambda r: changed(r, contract_source_digest=None), cw.ReceiptError,
         "Validation report field `contract_source_digest` must be a digest string"),
        (lambda r: changed(r, compiled_plan_digest="cw-plan-v2:" + "0" * 64), cw.ReceiptError,
         "Validation report `compiled_plan_digest` digest does not match the supplied data contract"),
        (lambda r: changed(r, schema_digest=r["schema_digest"].upper()), cw.ReceiptError,
         "Validation report `schema_digest` digest does not match the supplied data contract"),
        (lambda r: changed(r, valid="false"), cw.ReceiptError, "Validation report field `valid` must be a boolean"),
        (lambda r: changed(r, violation_count=4.0), cw.ReceiptError,
         "Validation report field `violation_count` must be an unsigned integer"),
        (lambda r: changed(r, truncated=DELETE), cw.ReceiptError,
         "Validation report field `truncated` must be a boolean"),
        (lambda r: changed(r, findings=DELETE), cw.ReceiptError, "Validation report is missing `findings`"),
        (lambda r: changed(r, findings={}), cw.ReceiptError, "Validation report is missing `findings`"),
        (lambda r: changed(r, metrics=DELETE), cw.ReceiptError, "Validation report is missing `metrics`"),
        (lambda r: changed(r, mode=1e400), cw.ReceiptError, "NaN and +/-Infinity are not permitted in JSON"),
        # The outcome is taken as given, subject to the evidence checks.
        (lambda r: changed(r, valid=True), cw.ReceiptError, "Evidence validity must equal a zero violation count"),
        (lambda r: changed(r, findings=r["findings"] * 2), cw.ReceiptError,
         "Evidence output records exceed the configured sample limit"),
        (lambda r: changed(r, findings=r["findings"] * 3, resources=dict(r["resources"], max_samples=9)),
         cw.ReceiptError, "Evidence output records exceed the violation count"),
        (lambda r: changed(r, truncated=False), cw.ReceiptError,
         "Evidence truncation does not match retained output records"),
    ],
)
def test_refused_reports(checked, edit, error, message):
    _, contract, result = checked
    text = json.dumps(edit(result["report"])).replace("Infinity", "1e400")
    with pytest.raises(error) as info:
        cw.assemble_evidence_unchecked_arrow(table(), contract, text)
    assert str(info.value) == message
    assert info.value.code == ("CW_RECEIPT_INVALID" if error is cw.ReceiptError else "CW_CONTRACT_INVALID_JSON")


def test_other_members_enter_only_through_the_report_digest(checked):
    _, contract, result = checked
    report = changed(result["report"], mode="anything", note=[1, 2])
    evidence = cw.assemble_evidence_unchecked_arrow(table(), contract, json.dumps(report))
    assert evidence["result"]["report_digest"] != result["evidence"]["result"]["report_digest"]
    for name in ("result_digest", "findings_digest", "metrics_digest"):
        assert evidence["result"][name] == result["evidence"]["result"][name]


def test_edited_contract_is_refused(checked):
    _, contract, result = checked
    edited = dict(CONTRACT, columns=dict(CONTRACT["columns"], id={"type": "int64", "not_null": True, "min": 3}))
    with pytest.raises(cw.ReceiptError) as info:
        cw.assemble_evidence_unchecked_arrow(table(), json.dumps(edited), json.dumps(result["report"]))
    assert str(info.value) == \
        "Validation report `contract_source_digest` digest does not match the supplied data contract"


def test_data_is_read_before_the_report(checked):
    """A malformed report is reported only after the whole stream was read."""
    _, contract, _ = checked
    pulled = []

    def batches():
        for b in table().to_batches(max_chunksize=2):
            pulled.append(b)
            yield b

    source = pa.RecordBatchReader.from_batches(table().schema, batches())
    with pytest.raises(cw.ContractError) as info:
        cw.assemble_evidence_unchecked_arrow(source, contract, '{"rows": 5,}')
    assert str(info.value) == "trailing comma at line 1 column 12"
    assert len(pulled) == 3


def test_contract_and_data_errors_come_first(checked):
    _, contract, result = checked
    with pytest.raises(cw.ContractError):
        cw.assemble_evidence_unchecked_arrow(table(), "{}", "not json")
    draft = dict(CONTRACT, status="draft")
    with pytest.raises(cw.ContractError) as info:
        cw.assemble_evidence_unchecked_arrow(table(), json.dumps(draft), "not json")
    assert info.value.code == "CW_DRAFT_CONTRACT"
    with pytest.raises(TypeError):
        cw.assemble_evidence_unchecked_arrow(table(), contract)
