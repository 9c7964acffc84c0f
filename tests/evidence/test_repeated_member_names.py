"""A member name repeated anywhere in a text that is signed, verified or
bound to data again is refused, as a text that is not JSON is: a reader that
keeps the first of the values would otherwise read another document than the
one that verifies. Contracts keep their reading."""
import json

import pytest

import _corbelwick as cw
from evidence_data import CONTRACT, table


def compact(doc):
    return json.dumps(doc, separators=(",", ":"))


def forge(text, member, forged):
    """`text` with the member text `forged` put before `member`, which occurs
    once; and the column at which the repeated name (the original one, now
    the second) has been read."""
    assert text.count(member) == 1, member
    name = member[:member.index('":') + 1]
    return text.replace(member, forged + "," + member), text.index(member) + len(forged) + 1 + len(name)


def refused(call, text, path, column, line=1):
    with pytest.raises(cw.ContractError) as info:
        call(text)
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"
    assert str(info.value) == f"duplicate field `{path}` at line {line} column {column}"


def as_arrays(receipt):
    """The receipt with its unsigned record in array form (declaration order)."""
    unsigned, evidence = receipt["unsigned"], receipt["unsigned"]["evidence"]
    evidence = [evidence[k] for k in ("schema", "dataset", "contract_source_digest", "compiled_plan_digest",
                                      "schema_digest", "engine", "execution", "result")]
    return dict(receipt, unsigned=[unsigned["schema"], unsigned["algorithm"], unsigned["engine_version"],
                                   unsigned["issued_at_unix_ms"], unsigned["evidence_hash"], evidence,
                                   unsigned["public_key"]])


@pytest.fixture
def documents(checked, keys):
    """The texts of one check, as the system wrote them."""
    data, contract, result = checked
    report, evidence = compact(result["report"]), compact(result["evidence"])
    return {
        "report": report,
        "evidence": evidence,
        "v1": compact(cw.sign_proof_receipt(report, keys["private_key"])),
        "v2": compact(cw.sign_evidence_receipt(evidence, keys["private_key"])),
        "v2 arrays": compact(as_arrays(cw.sign_evidence_receipt(evidence, keys["private_key"]))),
    }


@pytest.mark.parametrize(
    "document,member,forged,path",
    [
        # version 2 receipts
        ("v2", '"signature":"', '"signature":"x"', "$.signature"),
        ("v2", '"valid":false', '"valid":true', "$.unsigned.evidence.result.valid"),
        ("v2", '"max_samples":2', '"max_samples":9', "$.unsigned.evidence.execution.resources.max_samples"),
        ("v2", '"fingerprint_version":"v2"', '"fingerprint_version":"v1"', "$.unsigned.evidence.dataset"
                                                                           ".fingerprint_version"),
        ("v2 arrays", '"rows":5', '"rows":6', "$.unsigned[5][1].rows"),
        ("v2 arrays", '"name":"corbelwick"', '"name":"other"', "$.unsigned[5][5].name"),
        # version 1 receipts, whose report is any JSON value
        ("v1", '"signature":"', '"signature":"x"', "$.signature"),
        ("v1", '"valid":false', '"valid":true', "$.report.valid"),
        ("v1", '"message":"Null value is not allowed"', '"message":""', "$.report.findings[1].message"),
        ("v1", '"spill_bytes":0', '"spill_bytes":1', "$.report.metrics.spill_bytes"),
    ],
)
def test_receipts_with_a_repeated_member(documents, document, member, forged, path):
    text, column = forge(documents[document], member, forged)
    refused(cw.verify_proof_receipt_any, text, path, column)
    if document == "v1" and path != "$.signature":
        # The version 1 reader of the text judges the report as a whole.
        refused(cw.verify_proof_receipt, text, path, column)
    # The same text with the repeat undone verifies, as every receipt the
    # system writes.
    assert cw.verify_proof_receipt_any(documents[document])["valid"]


def test_version_1_receipts_read_from_their_text(documents):
    """verify_proof_receipt reads a version 1 receipt member by member: its
    own members, and those it passes over, repeated give the record reader's
    message; a repeat inside a member passed over gives its path."""
    text, column = forge(documents["v1"], '"signature":"', '"signature":"x"')
    with pytest.raises(cw.ContractError, match=f"^duplicate field `signature` at line 1 column {column}$"):
        cw.verify_proof_receipt(text)
    noted = documents["v1"][:-1] + ',"note":1,"note":2}'
    with pytest.raises(cw.ContractError, match=f"^duplicate field `note` at line 1 column {len(noted) - 3}$"):
        cw.verify_proof_receipt(noted)
    refused(cw.verify_proof_receipt_any, noted, "$.note", len(noted) - 3)
    noted = documents["v1"][:-1] + ',"note":{"a":[{"b":1,"b":1}]}}'
    refused(cw.verify_proof_receipt, noted, '$.note.a[0].b', len(noted) - 6)
    # A member passed over once is still no part of the receipt.
    assert cw.verify_proof_receipt(documents["v1"][:-1] + ',"note":{"a":1,"b":[{"a":1}]}}')["valid"]


@pytest.mark.parametrize(
    "member,forged,path",
    [
        ('"valid":false', '"valid":true', "$.valid"),
        ('"violation_count":4', '"violation_count":0', "$.violation_count"),
        ('"message":"Null value is not allowed"', '"message":""', "$.findings[1].message"),
        ('"max_samples":2', '"max_samples":9', "$.resources.max_samples"),
    ],
)
def test_reports_signed_or_bound_again(documents, checked, keys, member, forged, path):
    data, contract, _ = checked
    text, column = forge(documents["report"], member, forged)
    refused(lambda t: cw.sign_proof_receipt(t, keys["private_key"]), text, path, column)
    refused(lambda t: cw.assemble_evidence_unchecked_arrow(data, contract, t), text, path, column)


@pytest.mark.parametrize(
    "text,path,line,column",
    [
        ('{"a":1,"a":1}', "$.a", 1, 10),  # the same value twice too
        ('[{"b":1},{"c":{"d":1,"e":2,"d":3}}]', "$[1].c.d", 1, 30),
        # Names are compared after their escapes are resolved.
        ('{"k\\u0041":1,"kA":2}', "$.kA", 1, 17),
        # A name that is no identifier is written as a JSON string.
        ('{"a b":{"":1,"":2}}', '$["a b"][""]', 1, 15),
        ('{"2023":{"\\n":1,"\\n" :2}}', '$["2023"]["\\n"]', 1, 21),
        # The first repeat in the text is reported, not a deeper one later.
        ('{"a":1,"a":{"b":1,"b":2}}', "$.a", 1, 10),
        ('{"a":{"b":1,"b":2},"a":1}', "$.a.b", 1, 15),
        ('{\n  "x": 1,\n  "x": 2}', "$.x", 3, 5),
    ],
)
def test_paths_and_positions(keys, text, path, line, column):
    refused(lambda t: cw.sign_proof_receipt(t, keys["private_key"]), text, path, column, line)


def test_large_objects(keys):
    """A repeat is found in linear time in an object of many members, and
    whether small or large an object's names are all compared."""
    for size in (2, 15, 16, 17, 18, 40):
        for repeated in (0, size // 2, size - 1):
            text = "{" + ",".join(f'"k{i}":{i}' for i in range(size)) + f',"k{repeated}":0' + "}"
            refused(lambda t: cw.sign_proof_receipt(t, keys["private_key"]), text, f"$.k{repeated}", len(text) - 3)
    members = ",".join(f'"k{i}":{i}' for i in range(200_000))
    text = "{" + members + ',"k123456":0}'
    refused(lambda t: cw.sign_proof_receipt(t, keys["private_key"]), text, "$.k123456", len(text) - 3)
    receipt = cw.sign_proof_receipt("{" + members + "}", keys["private_key"])
    assert len(receipt["report"]) == 200_000


def test_evidence_read_member_by_member(documents, keys):
    """The evidence reader judges every member of its records itself and
    names a repeated one as such."""
    text, column = forge(documents["evidence"], '"valid":false', '"valid":true')
    with pytest.raises(cw.ContractError, match=f"^duplicate field `valid` at line 1 column {column}$"):
        cw.sign_evidence_receipt(text, keys["private_key"])
    text, column = forge(documents["evidence"], '"max_samples":2', '"max_samples":9')
    with pytest.raises(cw.ContractError, match=f"^duplicate field `max_samples` at line 1 column {column}$"):
        cw.sign_evidence_receipt(text, keys["private_key"])


def test_contracts_keep_their_reading(checked):
    """A contract with a repeated member is read as before, the last value
    counting, when it is checked and when evidence is assembled with it."""
    data, _, _ = checked
    repeated = json.dumps(CONTRACT)[:-1] + ', "max_findings": 9, "max_findings": 1}'
    once = json.dumps(dict(CONTRACT, max_findings=1))
    result = cw.check_with_evidence_arrow(table(), repeated)
    assert len(result["report"]["findings"]) == 1
    assert result["report"] == cw.check_with_evidence_arrow(table(), once)["report"]
    assert cw.assemble_evidence_unchecked_arrow(data, repeated, json.dumps(result["report"])) == result["evidence"]
