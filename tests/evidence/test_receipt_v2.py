"""Version 2 receipts: check, sign, hand over, verify offline against a
trusted key; receipts tampered with; version dispatch."""
import copy
import json
import time

import pytest

import _corbelwick as cw
from evidence_oracle import (evidence_hash, key_text, make_v1_receipt, make_v2_receipt, public_key_of,
                             v2_signing_message, verifies)

ALL_TRUE = {"legacy": False, "report_hash_matches": True, "schema_supported": True, "signature_valid": True,
            "signer_trusted": True, "valid": True}
ALL_FALSE = dict.fromkeys(ALL_TRUE, False)
SEED = bytes(range(100, 132))


@pytest.fixture
def evidence(checked):
    return checked[2]["evidence"]


@pytest.fixture
def receipt(evidence, keys):
    return cw.sign_evidence_receipt(json.dumps(evidence), keys["private_key"])


def test_round_trip(evidence, receipt, keys):
    """The signer keeps the private key; the receiver holds only the receipt
    text and the public key it trusts."""
    assert list(receipt) == ["schema", "signature", "unsigned"]
    unsigned = receipt["unsigned"]
    assert list(unsigned) == ["algorithm", "engine_version", "evidence", "evidence_hash", "issued_at_unix_ms",
                              "public_key", "schema"]
    assert unsigned["evidence"] == evidence
    assert unsigned["evidence_hash"] == evidence_hash(evidence)
    assert unsigned["public_key"] == keys["public_key"]
    assert unsigned["engine_version"] == cw.__version__ and unsigned["algorithm"] == "Ed25519"
    assert receipt["schema"] == unsigned["schema"] == "corbelwick.receipt.v2"
    assert verifies(keys["public_key"], v2_signing_message(unsigned), receipt["signature"])

    stored = json.dumps(receipt, indent=1, sort_keys=True, ensure_ascii=True)
    assert cw.verify_proof_receipt_any(stored, keys["public_key"]) == ALL_TRUE
    assert cw.verify_proof_receipt_any(receipt_json=stored) == ALL_TRUE
    other = cw.generate_signing_keypair()["public_key"]
    assert cw.verify_proof_receipt_any(stored, expected_public_key=other) == dict(
        ALL_TRUE, signer_trusted=False, valid=False)


def test_receipts_from_the_independent_signer(evidence):
    receipt = make_v2_receipt(SEED, evidence)
    trusted = key_text(public_key_of(SEED))
    assert cw.verify_proof_receipt_any(json.dumps(receipt), trusted) == ALL_TRUE
    # The record may also come as arrays of its members in declaration order.
    unsigned = receipt["unsigned"]
    as_arrays = dict(receipt, unsigned=[unsigned["schema"], unsigned["algorithm"], unsigned["engine_version"],
                                        unsigned["issued_at_unix_ms"], unsigned["evidence_hash"],
                                        [evidence[k] for k in ("schema", "dataset", "contract_source_digest",
                                                               "compiled_plan_digest", "schema_digest", "engine",
                                                               "execution", "result")],
                                        unsigned["public_key"]])
    assert cw.verify_proof_receipt_any(json.dumps(as_arrays)) == ALL_TRUE


def test_inconsistent_evidence_signed_elsewhere_is_not_supported(evidence):
    """Evidence that this module would never sign still gets a verdict, not
    an error: the signature holds but the schema is not supported."""
    bad = copy.deepcopy(evidence)
    bad["result"]["valid"] = True
    receipt = make_v2_receipt(SEED, bad)
    assert cw.verify_proof_receipt_any(json.dumps(receipt)) == dict(ALL_TRUE, schema_supported=False, valid=False)
    receipt = make_v2_receipt(SEED, evidence, algorithm="Ed448")
    assert cw.verify_proof_receipt_any(json.dumps(receipt)) == dict(ALL_TRUE, schema_supported=False, valid=False)


def edit_unsigned(receipt, **members):
    out = copy.deepcopy(receipt)
    out["unsigned"].update(members)
    return out


def edit_evidence(receipt, part, **members):
    out = copy.deepcopy(receipt)
    out["unsigned"]["evidence"][part].update(members)
    return out


@pytest.mark.parametrize(
    "edit,expected",
    [
        (lambda r: edit_evidence(r, "dataset", rows=r["unsigned"]["evidence"]["dataset"]["rows"] + 1),
         dict(ALL_TRUE, report_hash_matches=False, signature_valid=False, valid=False)),
        (lambda r: edit_unsigned(r, evidence_hash=[0] * 32),
         dict(ALL_TRUE, report_hash_matches=False, signature_valid=False, valid=False)),
        (lambda r: edit_unsigned(r, issued_at_unix_ms=r["unsigned"]["issued_at_unix_ms"] - 1),
         dict(ALL_TRUE, signature_valid=False, valid=False)),
        (lambda r: edit_unsigned(r, algorithm="RSA"),
         dict(ALL_TRUE, schema_supported=False, signature_valid=False, valid=False)),
        (lambda r: edit_evidence(r, "engine", version="   "),
         dict(ALL_TRUE, schema_supported=False, report_hash_matches=False, signature_valid=False, valid=False)),
        (lambda r: edit_unsigned(r, public_key=cw.generate_signing_keypair()["public_key"]),
         dict(ALL_TRUE, signature_valid=False, valid=False)),
        (lambda r: dict(r, schema="corbelwick.receipt.v3"), ALL_FALSE),
        (lambda r: dict(r, schema=2), ALL_FALSE),
        (lambda r: {k: v for k, v in r.items() if k != "schema"}, ALL_FALSE),
        (lambda r: [r], ALL_FALSE),
        (lambda r: 12, ALL_FALSE),
        # The outer schema chooses the version; the one inside may take the
        # one-member object form.
        (lambda r: edit_unsigned(r, schema={"corbelwick.receipt.v2": None}), ALL_TRUE),
    ],
)
def test_tampered_receipts(receipt, edit, expected):
    assert cw.verify_proof_receipt_any(json.dumps(edit(receipt))) == expected


def test_two_receipts_of_the_same_evidence(evidence, keys):
    first = cw.sign_evidence_receipt(json.dumps(evidence), keys["private_key"])
    time.sleep(0.005)
    second = cw.sign_evidence_receipt(json.dumps(evidence), keys["private_key"])
    assert first["unsigned"]["issued_at_unix_ms"] < second["unsigned"]["issued_at_unix_ms"]
    assert first["signature"] != second["signature"]
    for receipt in (first, second):
        assert cw.verify_proof_receipt_any(json.dumps(receipt)) == ALL_TRUE


def test_version_1_receipts_through_the_same_door(keys, checked):
    report = checked[2]["report"]
    receipt = json.dumps(cw.sign_proof_receipt(json.dumps(report), keys["private_key"]))
    legacy = cw.verify_proof_receipt_any(receipt, keys["public_key"])
    assert legacy == dict(ALL_TRUE, legacy=True)
    v1 = cw.verify_proof_receipt(receipt)
    assert {k: legacy[k] for k in v1} == v1
    other = cw.generate_signing_keypair()["public_key"]
    assert cw.verify_proof_receipt_any(receipt, other) == dict(ALL_TRUE, legacy=True, signer_trusted=False,
                                                                valid=False)
    forged = make_v1_receipt(SEED, report, public_key=keys["public_key"])  # signed with another key
    assert cw.verify_proof_receipt_any(json.dumps(forged)) == dict(ALL_TRUE, legacy=True, signature_valid=False,
                                                                    valid=False)
    with pytest.raises(cw.ContractError) as info:
        cw.verify_proof_receipt_any(json.dumps({"schema": "corbelwick.receipt.v1"}))
    assert str(info.value) == "missing field `signature`"
    unsafe = json.dumps(make_v1_receipt(SEED, {"n": 1})).replace('{"n": 1}', '{"n": 1152921504606846976}')
    with pytest.raises(cw.ReceiptError) as info:
        cw.verify_proof_receipt_any(unsafe)
    assert str(info.value) == "Receipt integers must be within the I-JSON safe range"


def unsigned_array(receipt):
    names = ("schema", "algorithm", "engine_version", "issued_at_unix_ms", "evidence_hash", "evidence", "public_key")
    return [receipt["unsigned"][name] for name in names]


@pytest.mark.parametrize(
    "edit,message",
    [
        (lambda r: edit_unsigned(r, extra=1),
         "unknown field `extra`, expected one of `schema`, `algorithm`, `engine_version`, `issued_at_unix_ms`, "
         "`evidence_hash`, `evidence`, `public_key`"),
        (lambda r: edit_unsigned(r, evidence_hash=[0] * 31), "invalid length 31, expected an array of length 32"),
        (lambda r: edit_unsigned(r, evidence_hash=[0] * 33),
         "invalid length 33, expected fewer elements in array"),
        (lambda r: edit_unsigned(r, evidence_hash=[256] + [0] * 31), "invalid value: integer `256`, expected u8"),
        (lambda r: edit_unsigned(r, issued_at_unix_ms=1.5), "invalid number"),
        (lambda r: edit_unsigned(r, public_key=None), "invalid type: unit value, expected a string"),
        (lambda r: edit_unsigned(r, schema="corbelwick.receipt.v1"),
         "unknown variant `corbelwick.receipt.v1`, expected `corbelwick.receipt.v2`"),
        (lambda r: dict(r, unsigned=unsigned_array(r)[:6]),
         "invalid length 6, expected struct UnsignedReceiptV2 with 7 elements"),
        (lambda r: dict(r, unsigned=unsigned_array(r) + [1]),
         "invalid length 8, expected fewer elements in array"),
        (lambda r: dict(r, unsigned="x"), 'invalid type: string "x", expected struct UnsignedReceiptV2'),
        (lambda r: {k: v for k, v in r.items() if k != "signature"}, "missing field `signature`"),
        (lambda r: dict(r, comment=""),
         "unknown field `comment`, expected one of `schema`, `unsigned`, `signature`"),
    ],
)
def test_unreadable_receipts(receipt, edit, message):
    with pytest.raises(cw.ContractError) as info:
        cw.verify_proof_receipt_any(json.dumps(edit(receipt)))
    assert str(info.value) == message
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"


def test_undecodable_keys_raise(receipt, keys):
    with pytest.raises(cw.ReceiptError) as info:
        cw.verify_proof_receipt_any(json.dumps(dict(receipt, signature=receipt["signature"][:85])))
    assert str(info.value) == "Invalid signature: Invalid input length: 85"
    with pytest.raises(cw.ReceiptError) as info:
        cw.verify_proof_receipt_any(json.dumps(edit_unsigned(receipt, public_key="+" + keys["public_key"][1:])))
    assert str(info.value) == "Invalid public key: Invalid symbol 43, offset 0."
    # A malformed trusted key is refused before the receipt is even read.
    for text in ("not json", "[]", json.dumps(receipt)):
        with pytest.raises(cw.ReceiptError) as info:
            cw.verify_proof_receipt_any(text, expected_public_key=keys["public_key"] + "AAAA")
        assert str(info.value) == "Invalid public key length"
    with pytest.raises(cw.ContractError) as info:
        cw.verify_proof_receipt_any("{,")
    assert str(info.value) == "key must be a string at line 1 column 2"
    with pytest.raises(TypeError):
        cw.verify_proof_receipt_any(json.dumps(receipt), expected_public_key=b"x")


def test_signing_refuses_inconsistent_evidence_and_bad_keys(evidence, keys):
    v1 = copy.deepcopy(evidence)
    v1["dataset"]["fingerprint_version"] = "v1"
    with pytest.raises(cw.ReceiptError) as info:
        cw.sign_evidence_receipt(json.dumps(v1), keys["private_key"])
    assert str(info.value) == "V2 evidence requires the V2 dataset fingerprint"
    with pytest.raises(cw.ReceiptError) as info:
        cw.sign_evidence_receipt(json.dumps(evidence), "=" + keys["private_key"][1:])
    assert str(info.value) == "Invalid private key: Invalid symbol."
    # The evidence is read before the key is looked at.
    with pytest.raises(cw.ContractError):
        cw.sign_evidence_receipt("{}", "bad")
