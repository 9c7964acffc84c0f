"""Both review formats for one passing and one failing check, byte for byte.

Each case folder under golden/ holds the three input documents (the report
made by validate_arrow, the evidence built by hand in the evidence document's
shape, the contract) beside the page and the summary rendered from them, laid
out as the page expects its files: report.json, evidence.json, summary.md.
The inputs are checked against a fresh run, so they stay what the module
really produces. Set CW_UPDATE_GOLDEN=1 to write the files again.
"""
import json
import os
import pathlib

import pytest

import _corbelwick as cw
import review_documents as docs

GOLDEN = pathlib.Path(__file__).parent / "golden"
UPDATE = os.environ.get("CW_UPDATE_GOLDEN") == "1"

CASES = {
    # name: (table, max_samples, label)
    "pass": (docs.passing_table, 100, "orders 2024-06-01"),
    "fail": (docs.failing_table, 6, "orders_2024-06-02.parquet"),
}


def fresh_documents(name):
    make_table, max_samples, _ = CASES[name]
    table = make_table()
    report = docs.check(table, max_samples)
    return report, docs.build_evidence(report, table), docs.contract_text()


def golden_bytes(path, produced):
    if UPDATE:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(produced)
    return path.read_bytes()


def without_metrics(report):
    # Peak memory is the engine's own bookkeeping and may move with it; every
    # other member is fixed by the data and the contract.
    return {k: v for k, v in report.items() if k != "metrics"}


@pytest.mark.parametrize("name", sorted(CASES))
def test_inputs_are_what_a_check_produces(name):
    report, _, contract = fresh_documents(name)
    folder = GOLDEN / name
    if UPDATE:
        golden_bytes(folder / "report.json", (json.dumps(report, indent=2) + "\n").encode())
        golden_bytes(folder / "contract.json", (contract + "\n").encode())
    stored = json.loads((folder / "report.json").read_text(encoding="utf-8"))
    assert without_metrics(stored) == without_metrics(report)
    assert json.loads((folder / "contract.json").read_text(encoding="utf-8")) == json.loads(contract)
    # The evidence is rebuilt from the stored report, so its report and
    # metrics digests follow the stored metrics.
    evidence = docs.build_evidence(stored, CASES[name][0]())
    stored_evidence = golden_bytes(folder / "evidence.json", (json.dumps(evidence, indent=2) + "\n").encode())
    assert json.loads(stored_evidence) == evidence


@pytest.mark.parametrize("name", sorted(CASES))
def test_rendered_review_matches_golden(name):
    folder = GOLDEN / name
    report = (folder / "report.json").read_text(encoding="utf-8")
    evidence = (folder / "evidence.json").read_text(encoding="utf-8")
    contract = (folder / "contract.json").read_text(encoding="utf-8")
    label = CASES[name][2]
    columns = CASES[name][0]().schema.names

    page = cw.review_html_json(report, evidence, contract, label, columns)
    summary = cw.review_markdown_json(report, evidence, label, columns)
    assert page == golden_bytes(folder / "review.html", page.encode()).decode("utf-8")
    assert summary == golden_bytes(folder / "summary.md", summary.encode()).decode("utf-8")


def test_golden_cases_show_their_outcome():
    # A readable guard beside the byte comparison: what each golden says.
    passed = (GOLDEN / "pass" / "summary.md").read_text(encoding="utf-8")
    failed = (GOLDEN / "fail" / "summary.md").read_text(encoding="utf-8")
    assert "**Start here:** Keep this result with your data\n" in passed
    assert "**Passed** · 0 violations · 5 rows\n" in passed
    assert "- coupon: 0 values evaluated\n" in passed
    assert "**Start here:** customer\\_email · row 1\n" in failed
    assert "**Contract violations** · 7 violations · 6 rows\n" in failed
    assert "- amount, row 3: conditional — Conditional rule \\`refund\\_has\\_amount\\` failed \\`min\\`\n" in failed
    assert "Dataset: orders\\_2024-06-02.parquet\n" in failed

    page = (GOLDEN / "fail" / "review.html").read_text(encoding="utf-8")
    assert '<span class="badge ">Contract violations</span></header>' in page
    assert "6 sampled finding(s). This is not a complete list. A violation count" in page
    assert "<dt>max samples</dt><dd><code>6</code></dd>" in page
    assert '<details><summary>Row rules</summary><pre>[\n  {\n    &quot;assert&quot;: {' in page
