"""Contract texts for the tests, and the contract source digest computed
independently of the module (rfc8785 canonical JSON hashed with blake3)."""
import json

import blake3
import rfc8785


def v1(columns, **extra):
    return json.dumps({"version": "corbelwick.contract.v1", "columns": columns, **extra})


def v2(columns=None, row_rules=None, **extra):
    doc = {"version": "corbelwick.contract.v2"}
    if columns is not None:
        doc["columns"] = columns
    if row_rules is not None:
        doc["row_rules"] = row_rules
    doc.update(extra)
    return json.dumps(doc)


def contract_source_digest(doc, version):
    tag = f"corbelwick:contract-source:{version}".encode() + b"\x00"
    return f"cw-contract-{version}:" + blake3.blake3(tag + rfc8785.dumps(doc)).hexdigest()


def dataset_rules(rules, **extra):
    """A version 2 contract with only dataset rules."""
    return v2(dataset_rules=rules, **extra)
