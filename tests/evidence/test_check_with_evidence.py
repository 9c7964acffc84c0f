"""check_with_evidence_arrow: the report and its evidence from one pass,
every digest checked against the independent oracle."""
import json

import pyarrow as pa
import pytest

import _corbelwick as cw
from contract_texts import contract_source_digest
from evidence_oracle import report_digests
from evidence_data import CONTRACT, table


def fingerprint_bytes(source):
    return list(bytes.fromhex(cw.fingerprint_arrow(source, "v2")[len("cw-fp-v2:"):]))


def test_evidence_binds_data_contract_and_report(checked):
    _, _, result = checked
    assert list(result) == ["evidence", "report"]
    report, evidence = result["report"], result["evidence"]
    assert list(evidence) == ["compiled_plan_digest", "contract_source_digest", "dataset", "engine", "execution",
                              "result", "schema", "schema_digest"]
    assert evidence["schema"] == "corbelwick.evidence.v2"
    assert evidence["dataset"] == {"fingerprint_digest": fingerprint_bytes(table()), "fingerprint_version": "v2",
                                   "rows": 5}
    assert evidence["dataset"]["rows"] == report["rows"]
    assert evidence["contract_source_digest"] == report["contract_source_digest"]
    assert report["contract_source_digest"] == contract_source_digest(CONTRACT, "v2")
    assert evidence["compiled_plan_digest"] == report["compiled_plan_digest"]
    assert evidence["schema_digest"] == report["schema_digest"]
    assert evidence["engine"] == {"name": "corbelwick", "version": cw.__version__}
    assert evidence["execution"] == {"operation": "check", "resources": report["resources"]}
    assert evidence["execution"]["resources"]["max_samples"] == 2
    # 1 null, 2 below the minimum, 1 not allowed: four counted, two kept.
    assert evidence["result"] == {
        "valid": False, "violation_count": 4, "output_records": 2, "truncated": True,
        **report_digests(report),
    }
    assert len(report["findings"]) == 2


def test_report_digest_covers_the_report_as_returned(checked):
    _, _, result = checked
    report = dict(result["report"])
    # Reordered and re-spelled, the report still has the same digest ...
    assert report_digests(json.loads(json.dumps(report, indent=2, sort_keys=True)))["report_digest"] == \
        result["evidence"]["result"]["report_digest"]
    # ... and without the contract source digest it has another one.
    del report["contract_source_digest"]
    assert report_digests(report)["report_digest"] != result["evidence"]["result"]["report_digest"]


def test_passing_check_and_stream_without_batches():
    contract = json.dumps({"version": "corbelwick.contract.v1", "columns": {"id": {"min": 0}}})
    result = cw.check_with_evidence_arrow(table().filter(pa.array([False] * 5)), contract)
    assert result["report"]["rows"] == 0
    schema = table().schema
    empty = pa.RecordBatchReader.from_batches(schema, iter([]))
    result = cw.check_with_evidence_arrow(empty, contract)
    evidence = result["evidence"]
    assert evidence["dataset"] == {"fingerprint_digest": fingerprint_bytes(schema.empty_table()),
                                   "fingerprint_version": "v2", "rows": 0}
    assert evidence["result"]["valid"] is True and evidence["result"]["violation_count"] == 0
    assert evidence["result"]["output_records"] == 0 and evidence["result"]["truncated"] is False
    assert evidence["contract_source_digest"].startswith("cw-contract-v1:")
    assert evidence["compiled_plan_digest"].startswith("cw-plan-v1:")


def test_fingerprint_covers_the_batches_as_validated():
    # The same rows cut into other batches give the same fingerprint.
    contract = json.dumps(CONTRACT)
    whole = cw.check_with_evidence_arrow(table(), contract)
    cut = pa.RecordBatchReader.from_batches(table().schema, table().to_batches(max_chunksize=2))
    again = cw.check_with_evidence_arrow(cut, contract)
    assert again["evidence"]["dataset"] == whole["evidence"]["dataset"]
    assert again["evidence"]["result"]["violation_count"] == whole["evidence"]["result"]["violation_count"]


def test_unsupported_column_type_is_refused_before_any_batch():
    data = pa.table({"id": [1], "f": pa.array([1.0], pa.float16())})
    pulled = []

    def batches():
        for b in data.to_batches():
            pulled.append(b)
            yield b

    source = pa.RecordBatchReader.from_batches(data.schema, batches())
    contract = json.dumps({"version": "corbelwick.contract.v2", "columns": {"id": {"min": 0}}})
    with pytest.raises(cw.SchemaError) as info:
        cw.check_with_evidence_arrow(source, contract)
    assert info.value.code == "CW_UNSUPPORTED_TYPE"
    assert str(info.value) == "Unsupported Arrow type `Float16` for canonical fingerprinting"
    assert pulled == []


def test_threads_zero_and_invalid_contract():
    with pytest.raises(cw.ContractError) as info:
        cw.check_with_evidence_arrow(table(), json.dumps(CONTRACT), threads=0)
    assert str(info.value) == "threads must be at least 1"
    with pytest.raises(cw.ContractError) as info:
        cw.check_with_evidence_arrow(table(), "{")
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"
    assert cw.check_with_evidence_arrow(table(), json.dumps(CONTRACT), threads=3) == \
        cw.check_with_evidence_arrow(table(), json.dumps(CONTRACT))
