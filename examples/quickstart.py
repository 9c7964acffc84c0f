"""A short tour of the module: a check that passes, one that fails on
purpose, the evidence of a check and its signed receipt, the review summary,
a diff, and what errors look like.

    .venv/bin/python examples/quickstart.py

docs/contract.md describes everything a contract can say."""
import json

import pyarrow as pa

import _corbelwick as cw

print("corbelwick", cw.__version__)

orders = pa.table({
    "order_id": pa.array([1, 2, 3], pa.int64()),
    "status": ["paid", "shipped", "paid"],
    "amount": [19.5, 5.0, 120.0],
})

# 1. A check that passes: every rule holds, so the report is valid and has
# no findings.
contract = json.dumps({
    "version": "corbelwick.contract.v2",
    "columns": {
        "order_id": {"type": "int64", "not_null": True, "unique": True, "min": 1},
        "status": {"allowed": ["placed", "paid", "shipped"]},
        "amount": {"min": 0, "max": 1000},
    },
    "dataset_rules": {"row_count": {"min": 1}},
})
report = cw.validate_arrow(orders, contract)
print("\n1. passing check: valid", report["valid"], "| rows", report["rows"],
      "| violations", report["violation_count"])

# 2. A check that fails on purpose: this contract allows amounts up to 100
# only and no "shipped" status, so rows 1 and 2 break it. The report counts
# every violation and keeps each as a finding with its row.
strict = json.dumps({
    "version": "corbelwick.contract.v2",
    "columns": {"status": {"allowed": ["placed", "paid"]}, "amount": {"max": 100}},
})
report = cw.validate_arrow(orders, strict)
print("\n2. failing on purpose: valid", report["valid"], "| violations", report["violation_count"])
for finding in report["findings"]:
    print("   row", finding["row"], finding["column"], finding["rule"], "-", finding["message"])

# 3. Evidence of the passing check, from the same pass over the data: the
# dataset's fingerprint bound to the contract and the report. Signed, it
# becomes a receipt that anyone holding the public key can verify.
result = cw.check_with_evidence_arrow(orders, contract)
evidence = result["evidence"]
print("\n3. evidence:", evidence["schema"], "| rows", evidence["dataset"]["rows"])
keys = cw.generate_signing_keypair()  # keep keys["private_key"] secret
receipt = cw.sign_evidence_receipt(json.dumps(evidence), keys["private_key"])
verdict = cw.verify_proof_receipt_any(json.dumps(receipt), expected_public_key=keys["public_key"])
print("   receipt valid:", verdict["valid"], "| signer trusted:", verdict["signer_trusted"])

# 4. The Markdown summary a CI log would show for that check.
print("\n4. review summary:")
print(cw.review_markdown_json(json.dumps(result["report"]), json.dumps(evidence), "orders",
                              orders.column_names))

# 5. Two versions of the dataset compared by key.
after = pa.table({
    "order_id": pa.array([2, 3, 4], pa.int64()),
    "status": ["shipped", "shipped", "placed"],
    "amount": [5.0, 120.0, 42.0],
})
diff = cw.diff_arrow(orders, after, ["order_id"])
print("5. diff:", diff["added_count"], "added,", diff["removed_count"], "removed,",
      diff["changed_count"], "changed")

# 6. Errors. A contract that cannot be used is refused before any row is
# read, with a code and the path of the member at fault ...
try:
    cw.validate_arrow(orders, json.dumps({"version": "corbelwick.contract.v2",
                                          "columns": {"amount": {"maximum": 100}}}))
except cw.ContractError as exc:
    print("\n6. ContractError", exc.code, "at", exc.path, "|", exc)
# ... and an argument of the wrong kind raises the interpreter's own error,
# with a note naming the parameter.
try:
    cw.check_arrow(orders, 5)
except TypeError as exc:
    print("   TypeError:", exc, "|", exc.__notes__[0])
