"""The evidence document: its consistency checks and its strict readers,
from text (sign_evidence_receipt, with positions) and from a value (the
evidence inside a receipt, without)."""
import copy
import json

import pyarrow as pa
import pytest

import _corbelwick as cw
from evidence_data import CONTRACT
from evidence_oracle import evidence_hash, make_v2_receipt, v2_signing_message, verifies

SEED = bytes(range(200, 232))
HEX = "0123456789abcdef" * 4
MEMBERS = ("schema", "dataset", "contract_source_digest", "compiled_plan_digest", "schema_digest", "engine",
           "execution", "result")


@pytest.fixture
def evidence(checked):
    e = checked[2]["evidence"]
    assert (e["result"]["violation_count"], e["result"]["output_records"], e["result"]["truncated"],
            e["execution"]["resources"]["max_samples"]) == (4, 2, True, 2)
    return e


def edited(evidence, changes):
    out = copy.deepcopy(evidence)
    for path, value in changes.items():
        target = out
        *parents, last = path.split(".")
        for name in parents:
            target = target[name]
        target[last] = value
    return out


def outcome(violations, output, truncated, samples, valid=None):
    return {"result.violation_count": violations, "result.output_records": output, "result.truncated": truncated,
            "execution.resources.max_samples": samples, "result.valid": violations == 0 if valid is None else valid}


CHECKS = [
    ({"dataset.fingerprint_version": "v1", "schema_digest": "x", "result.valid": True},
     "V2 evidence requires the V2 dataset fingerprint"),
    ({"contract_source_digest": "cw-plan-v2:" + HEX},
     "Evidence contract source digest has an unsupported prefix or malformed digest"),
    ({"contract_source_digest": "cw-contract-v2:" + HEX[:63]},
     "Evidence contract source digest has an unsupported prefix or malformed digest"),
    ({"compiled_plan_digest": "cw-plan-v3:" + HEX},
     "Evidence compiled plan digest has an unsupported prefix or malformed digest"),
    ({"compiled_plan_digest": "cw-plan-v1:" + HEX.upper()},
     "Evidence compiled plan digest has an unsupported prefix or malformed digest"),
    ({"schema_digest": "cw-schema-v1:" + HEX.upper()},
     "Evidence schema digest must contain 64 lowercase hexadecimal characters"),
    ({"schema_digest": "cw-schema-v1"}, "Evidence schema digest has the wrong prefix"),
    ({"result.result_digest": "cw-report-v1:" + HEX}, "Evidence validation result digest has the wrong prefix"),
    ({"result.report_digest": "cw-report-v1:" + HEX + "0"},
     "Evidence validation report digest must contain 64 lowercase hexadecimal characters"),
    ({"result.findings_digest": "cw-findings-v1:"},
     "Evidence validation findings digest must contain 64 lowercase hexadecimal characters"),
    ({"result.metrics_digest": ""}, "Evidence validation metrics digest has the wrong prefix"),
    ({"engine.name": "Corbelwick"}, "Evidence engine must be `corbelwick` with a non-empty version"),
    ({"engine.version": "   "}, "Evidence engine must be `corbelwick` with a non-empty version"),
    ({"engine.version": "\u3000\t\u2029"}, "Evidence engine must be `corbelwick` with a non-empty version"),
    ({"execution.operation": "validate"}, "V2 evidence supports only the `check` operation"),
    # The first failing check wins, whatever fails after it.
    (outcome(3, 5, False, 1, valid=True), "Evidence validity must equal a zero violation count"),
    (outcome(1, 2, False, 9), "Evidence output records exceed the violation count"),
    (outcome(10, 3, True, 2), "Evidence output records exceed the configured sample limit"),
    (outcome(5, 5, True, 5), "Evidence truncation does not match retained output records"),
    (outcome(5, 4, False, 5), "Evidence truncation does not match retained output records"),
]


@pytest.mark.parametrize("changes,message", CHECKS)
def test_inconsistent_evidence_is_never_signed(evidence, keys, changes, message):
    with pytest.raises(cw.ReceiptError) as info:
        cw.sign_evidence_receipt(json.dumps(edited(evidence, changes)), keys["private_key"])
    assert str(info.value) == message
    assert info.value.code == "CW_RECEIPT_INVALID"
    # Signed elsewhere, the same evidence verifies as unsupported.
    receipt = make_v2_receipt(SEED, edited(evidence, changes))
    verdict = cw.verify_proof_receipt_any(json.dumps(receipt))
    assert verdict["schema_supported"] is False and verdict["valid"] is False
    assert verdict["signature_valid"] is True and verdict["report_hash_matches"] is True


@pytest.mark.parametrize(
    "changes",
    [
        outcome(5, 5, False, 5),
        outcome(0, 0, False, 0),
        {"engine.version": "9.9.9"},
        {"engine.version": "\u200b"},  # not White_Space
        {"contract_source_digest": "cw-contract-v1:" + HEX, "compiled_plan_digest": "cw-plan-v1:" + HEX},
    ],
)
def test_consistent_evidence_is_signed(evidence, keys, changes):
    receipt = cw.sign_evidence_receipt(json.dumps(edited(evidence, changes)), keys["private_key"])
    assert cw.verify_proof_receipt_any(json.dumps(receipt))["valid"] is True


def as_array(evidence):
    return [evidence[name] for name in MEMBERS]


def test_array_forms_read_as_the_object(evidence, keys):
    arrays = as_array(evidence)
    arrays[1] = [evidence["dataset"][k] for k in ("fingerprint_version", "fingerprint_digest", "rows")]
    arrays[5] = [evidence["engine"]["name"], evidence["engine"]["version"]]
    r = evidence["execution"]["resources"]
    arrays[6] = ["check", [r["max_memory_bytes"], r["max_temp_bytes"], r["max_output_records"], r["max_samples"]]]
    arrays[7] = [evidence["result"][k] for k in ("valid", "violation_count", "output_records", "truncated",
                                                 "result_digest", "report_digest", "findings_digest",
                                                 "metrics_digest")]
    arrays[0] = {"corbelwick.evidence.v2": None}
    arrays[1][0] = {"v2": None}
    receipt = cw.sign_evidence_receipt(json.dumps(arrays), keys["private_key"])
    assert receipt["unsigned"]["evidence"] == evidence


def text_error(evidence_text, keys):
    with pytest.raises(cw.ContractError) as info:
        cw.sign_evidence_receipt(evidence_text, keys["private_key"])
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"
    return str(info.value)


def compact(doc):
    return json.dumps(doc, separators=(",", ":"))


def test_text_reader_messages(evidence, keys):
    text = compact(evidence)
    # Members are met in document order: the first fault met is reported.
    assert text_error('{"comment":1,' + text[1:], keys) == (
        "unknown field `comment`, expected one of `schema`, `dataset`, `contract_source_digest`, "
        "`compiled_plan_digest`, `schema_digest`, `engine`, `execution`, `result` at line 1 column 10")
    assert text_error(text[:-1] + ',"schema":"corbelwick.evidence.v2"}', keys) == \
        f"duplicate field `schema` at line 1 column {len(text) + 8}"
    without = {k: v for k, v in evidence.items() if k not in ("engine", "execution")}
    assert text_error(compact(without), keys) == f"missing field `engine` at line 1 column {len(compact(without))}"
    assert text_error(compact(as_array(evidence)[:7]), keys).startswith(
        "invalid length 7, expected struct EvidenceV2 with 8 elements at line 1 column ")
    nine = compact(as_array(evidence) + [1])
    assert text_error(nine, keys) == f"trailing characters at line 1 column {len(nine) - 1}"
    assert text_error(text + " x", keys) == f"trailing characters at line 1 column {len(text) + 2}"
    assert text_error("null", keys) == "invalid type: unit value, expected struct EvidenceV2 at line 1 column 4"
    assert text_error('"e"', keys) == 'invalid type: string "e", expected struct EvidenceV2 at line 1 column 3'
    assert text_error("\n\n  7", keys) == "invalid type: number, expected struct EvidenceV2 at line 3 column 3"
    assert text_error("", keys) == "EOF while parsing a value at line 1 column 0"


@pytest.mark.parametrize(
    "changes,message",
    [
        ({"dataset.fingerprint_version": "V2"}, "unknown variant `V2`, expected `v1` or `v2`"),
        ({"dataset.fingerprint_version": {"v2": 1}}, "invalid type: number, expected unit"),
        ({"dataset.fingerprint_version": {"v2": None, "v1": None}},
         "invalid value: map, expected map with a single key"),
        ({"dataset.fingerprint_version": {}}, "invalid value: map, expected map with a single key"),
        ({"dataset.fingerprint_version": None}, "invalid type: unit value, expected string or map"),
        ({"schema": "corbelwick.evidence.v1"},
         "unknown variant `corbelwick.evidence.v1`, expected `corbelwick.evidence.v2`"),
        ({"dataset.fingerprint_digest": [0] * 31}, "invalid length 31, expected an array of length 32"),
        ({"dataset.fingerprint_digest": [256] + [0] * 31}, "invalid value: integer `256`, expected u8"),
        ({"dataset.fingerprint_digest": "00"}, 'invalid type: string "00", expected an array of length 32'),
        ({"dataset.rows": None}, "invalid type: unit value, expected u64"),
        ({"dataset.rows": True}, "invalid type: boolean `true`, expected u64"),
        ({"result.valid": 0}, "invalid type: number, expected a boolean"),
        ({"engine": ["corbelwick"]}, "invalid length 1, expected struct EngineEvidence with 2 elements"),
        ({"engine": {"name": "corbelwick", "version": "1", "build": "x"}},
         "unknown field `build`, expected `name` or `version`"),
        ({"execution": {"operation": "check"}}, "missing field `resources`"),
        ({"execution": "check"}, 'invalid type: string "check", expected struct ExecutionEvidence'),
        ({"execution.resources": {"max_samples": 1}}, "missing field `max_memory_bytes`"),
        ({"result": None}, "invalid type: unit value, expected struct ResultEvidence"),
        ({"dataset": {}}, "missing field `fingerprint_version`"),
    ],
)
def test_member_messages_from_text_and_from_a_value(evidence, keys, changes, message):
    doc = edited(evidence, changes)
    assert text_error(compact(doc), keys).startswith(message + " at line 1 column ")
    # The same evidence inside a receipt is read from a value: no position.
    receipt = make_v2_receipt(SEED, evidence)
    receipt["unsigned"]["evidence"] = doc
    with pytest.raises(cw.ContractError) as info:
        cw.verify_proof_receipt_any(json.dumps(receipt))
    assert str(info.value) == message


def test_value_reader_array_lengths(evidence):
    receipt = make_v2_receipt(SEED, evidence)
    for value, message in [
        (as_array(evidence)[:7], "invalid length 7, expected struct EvidenceV2 with 8 elements"),
        (as_array(evidence) + [None], "invalid length 9, expected fewer elements in array"),
        (edited(evidence, {"dataset.fingerprint_digest": [1] * 33}),
         "invalid length 33, expected fewer elements in array"),
        (dict(evidence, comment=1), "unknown field `comment`, expected one of `schema`, `dataset`, "
         "`contract_source_digest`, `compiled_plan_digest`, `schema_digest`, `engine`, `execution`, `result`"),
    ]:
        receipt["unsigned"]["evidence"] = value
        with pytest.raises(cw.ContractError) as info:
            cw.verify_proof_receipt_any(json.dumps(receipt))
        assert str(info.value) == message


# ---- -0 in an unsigned member ---------------------------------------------------

MINUS_ZERO = "@minus-zero@"


def with_minus_zero(doc, path):
    """JSON text of `doc` with -0 written at `path` (names and list indexes
    joined by dots)."""
    out = copy.deepcopy(doc)
    target = out
    *parents, last = [int(p) if p.isdigit() else p for p in path.split(".")]
    for name in parents:
        target = target[name]
    assert target[last] == 0
    target[last] = MINUS_ZERO
    return out


def minus_zero_text(doc):
    text = json.dumps(doc)
    assert text.count(f'"{MINUS_ZERO}"') == 1
    return text.replace(f'"{MINUS_ZERO}"', "-0")


@pytest.fixture(scope="module")
def zero_evidence():
    """Evidence of an empty dataset checked with no samples and no output
    records kept: every unsigned member but two limits is 0."""
    empty = pa.table({"id": pa.array([], pa.int64()), "name": pa.array([], pa.utf8())})
    e = cw.check_with_evidence_arrow(empty, json.dumps(CONTRACT), max_samples=0, max_output_records=0)["evidence"]
    # The digest bytes are only checked for their form.
    e["dataset"]["fingerprint_digest"][5] = 0
    return e


@pytest.mark.parametrize("path", ["dataset.rows", "dataset.fingerprint_digest.5", "result.violation_count",
                                  "result.output_records", "execution.resources.max_samples",
                                  "execution.resources.max_output_records"])
def test_minus_zero_reads_as_zero_from_text_and_from_a_value(zero_evidence, keys, path):
    # From text: signed exactly as the evidence that holds 0 there.
    signed = cw.sign_evidence_receipt(minus_zero_text(with_minus_zero(zero_evidence, path)), keys["private_key"])
    unsigned = signed["unsigned"]
    assert unsigned["evidence"] == zero_evidence
    assert unsigned["evidence_hash"] == evidence_hash(zero_evidence)
    assert verifies(keys["public_key"], v2_signing_message(unsigned), signed["signature"])
    # From a value: the same -0 inside a receipt signed over 0.
    for receipt in (signed, make_v2_receipt(SEED, zero_evidence)):
        stored = copy.deepcopy(receipt)
        stored["unsigned"]["evidence"] = with_minus_zero(zero_evidence, path)
        assert cw.verify_proof_receipt_any(minus_zero_text(stored))["valid"] is True
