"""Reference rules: every complete local key must occur in the bound dataset.
Counts and findings against Python sets, the report's entries, key order,
retention, shared scans and data larger than the memory budget."""
import os
import random

import pyarrow as pa
import pytest

import _corbelwick as cw
from reference_model import MISSING, NULL_KEY, contract, expected, found, rule


def orders_and_customers(seed=3, orders=3000, customers=400):
    """Orders keyed by (region, customer_id) against a customer list that
    lacks a few of their keys, repeats some and has a null id."""
    rng = random.Random(seed)
    regions = ["north", "south", "east", "west", "centre"]
    known = [(rng.choice(regions), rng.randrange(10_000)) for _ in range(customers)]
    customer_rows = known + known[:25] + [("north", None)]
    rng.shuffle(customer_rows)
    unknown = [("south", 10_000 + i) for i in range(6)] + [("atlantis", known[0][1])]
    region, customer = [], []
    for _ in range(orders):
        key = rng.choice(unknown) if rng.random() < 0.01 else rng.choice(known)
        r = rng.random()
        region.append(None if r < 0.01 else key[0])
        customer.append(None if 0.01 <= r < 0.02 else key[1])
    local = pa.table({
        "order_id": pa.array(range(orders), pa.int64()),
        "region": pa.array(region, pa.string()),
        "customer_id": pa.array(customer, pa.int64()),
    })
    reference = pa.table({
        "region": pa.array([r for r, _ in customer_rows], pa.string()),
        "id": pa.array([i for _, i in customer_rows], pa.int64()),
        "name": pa.array([f"c{i}" for i in range(len(customer_rows))], pa.string()),
    })
    return local, reference


@pytest.mark.parametrize("nulls", ["skip", "reject"])
@pytest.mark.parametrize("batch", [None, 128])
def test_orders_against_customers_with_composite_keys(nulls, batch):
    local, customers = orders_and_customers()
    source = local.to_reader(max_chunksize=batch) if batch else local
    text = contract(rule("order_customer", ["region", "customer_id"], "customers", ["region", "id"], nulls))
    report = cw.validate_arrow(source, text, references=[("customers", customers)], max_samples=10_000)
    entry, findings, total = expected(local, ["region", "customer_id"], customers, ["region", "id"],
                                      "order_customer", "customers", nulls, retention=10_000)
    assert 0 < entry["missing_distinct_keys"] < entry["checked_distinct_keys"]
    assert entry["reference_distinct_keys"] < entry["reference_rows"]
    assert report["references"] == [entry]
    assert found(report) == findings
    assert report["violation_count"] == total and report["valid"] is False


def test_findings_follow_key_bytes_and_the_retention_limit():
    # Little-endian bytes order 256 before 1 and 2; every missing key is one
    # violation however often it occurs, found at its smallest row.
    local = pa.table({"k": pa.array([2, 7, 256, 1, 5, 9, 1, 256] + [2] * 1000, pa.int64())})
    reference = pa.table({"id": pa.array([7], pa.int64())})
    text = contract(rule("r", ["k"], "ref", ["id"]))
    report = cw.validate_arrow(local, text, references=[("ref", reference)], max_samples=2)
    assert found(report) == [("references", "k", 2, MISSING.format("r", "ref")),
                             ("references", "k", 3, MISSING.format("r", "ref"))]
    assert report["violation_count"] == 5 and report["truncated"] is True
    assert report["references"][0]["missing_distinct_keys"] == 5
    assert report["references"][0]["checked_distinct_keys"] == 6
    # A contract's max_findings limits retention the same way; nothing kept.
    report = cw.validate_arrow(local, contract(rule("r", ["k"], "ref", ["id"]), max_findings=0),
                               references=[("ref", reference)])
    assert report["findings"] == [] and report["violation_count"] == 5


@pytest.mark.parametrize("nulls,violations", [("skip", 0), ("reject", 3)])
def test_local_keys_that_are_all_null(nulls, violations):
    local = pa.table({"a": pa.array([1, None, 2], pa.int64()), "b": pa.array([None, 1, None], pa.int64())})
    reference = pa.table({"x": pa.array([1], pa.int64()), "y": pa.array([1], pa.int64())})
    report = cw.validate_arrow(local, contract(rule("r", ["a", "b"], "ref", ["x", "y"], nulls)),
                               references=[("ref", reference)], max_samples=2)
    (entry,) = report["references"]
    assert (entry["checked_distinct_keys"], entry["missing_distinct_keys"]) == (0, 0)
    assert report["violation_count"] == violations
    assert found(report) == [("references", "$dataset", row, NULL_KEY.format("r")) for row in (0, 1)][:violations]


def test_reference_rows_with_null_keys_count_as_rows_only():
    local = pa.table({"k": pa.array([1, 2], pa.int64())})
    reference = pa.table({"id": pa.array([None, 1, None, 1], pa.int64())})
    for nulls in ("skip", "reject"):
        report = cw.validate_arrow(local, contract(rule("r", ["k"], "ref", ["id"], nulls)),
                                   references=[("ref", reference)])
        (entry,) = report["references"]
        assert (entry["reference_rows"], entry["reference_distinct_keys"]) == (4, 1)
        assert found(report) == [("references", "k", 1, MISSING.format("r", "ref"))]


def test_empty_reference_dataset():
    reference = pa.schema([("id", pa.int64()), ("note", pa.string())]).empty_table()
    local = pa.table({"k": pa.array([3, None, 3, 4], pa.int64())})
    report = cw.validate_arrow(local, contract(rule("r", ["k"], "ref", ["id"])), references=[("ref", reference)])
    assert report["references"] == [{
        "checked_distinct_keys": 2, "missing_distinct_keys": 2, "name": "r", "reference": "ref",
        "reference_distinct_keys": 0,
        "reference_fingerprint": cw.fingerprint_arrow(reference.schema.empty_table(), version="v2"),
        "reference_rows": 0,
    }]
    assert [f["row"] for f in report["findings"]] == [0, 3]


def test_report_entries_in_rule_order_and_without_rules():
    local, customers = orders_and_customers(orders=200)
    products = pa.table({"sku": pa.array(["a", "b"], pa.string())})
    local = local.append_column("sku", pa.array(["a", "c"] * 100, pa.string()))
    text = contract(rule("z_customer", ["customer_id"], "customers", ["id"]),
                    rule("a_product", ["sku"], "products", ["sku"]))
    report = cw.validate_arrow(local, text, references=[("products", products), ("customers", customers)])
    assert [e["name"] for e in report["references"]] == ["z_customer", "a_product"]
    assert report["references"][1] == expected(local, ["sku"], products, ["sku"], "a_product", "products")[0]
    assert report["references"][0]["reference_fingerprint"] == cw.fingerprint_arrow(customers, version="v2")
    assert cw.validate_arrow(local, contract())["references"] == []


def test_timestamp_keys_pair_across_time_zones():
    local = pa.table({"t": pa.array([0, 5, 9], pa.timestamp("ms", tz="UTC"))})
    reference = pa.table({"t": pa.array([5, 0], pa.timestamp("ms"))})
    report = cw.validate_arrow(local, contract(rule("r", ["t"], "ref", ["t"])), references=[("ref", reference)])
    assert report["references"][0]["missing_distinct_keys"] == 1
    assert [f["row"] for f in report["findings"]] == [2]


def one_pass(table, batch=64):
    """A stream that can be read once only."""
    return pa.RecordBatchReader.from_batches(table.schema, iter(table.to_batches(max_chunksize=batch)))


def test_rules_with_the_same_dataset_and_columns_share_one_scan():
    local, customers = orders_and_customers(orders=500)
    text = contract(rule("skip_nulls", ["region", "customer_id"], "customers", ["region", "id"]),
                    rule("reject_nulls", ["region", "customer_id"], "customers", ["region", "id"], "reject"))
    report = cw.validate_arrow(local, text, references=[("customers", one_pass(customers))], max_samples=10_000)
    first, second = report["references"]
    for name, entry in (("skip_nulls", first), ("reject_nulls", second)):
        assert entry == expected(local, ["region", "customer_id"], customers, ["region", "id"], name, "customers")[0]


def test_names_with_any_byte_never_make_two_rules_share_a_scan():
    # Joined with 0x1F, ("a\x1fb", ["c"]) and ("a", ["b", "c"]) would read
    # alike; each must be scanned from its own binding.
    local = pa.table({"x": pa.array([1, 2], pa.int64()), "y": pa.array([1, 2], pa.int64())})
    first = pa.table({"c": pa.array([1, 2], pa.int64())})
    second = pa.table({"b": pa.array([2], pa.int64()), "c": pa.array([2], pa.int64())})
    text = contract(rule("one", ["x"], "a\x1fb", ["c"]), rule("two", ["x", "y"], "a", ["b", "c"]))
    report = cw.validate_arrow(local, text, references=[("a\x1fb", first), ("a", second)])
    assert report["references"] == [
        expected(local, ["x"], first, ["c"], "one", "a\x1fb")[0],
        expected(local, ["x", "y"], second, ["b", "c"], "two", "a")[0],
    ]
    assert report["references"][1]["missing_distinct_keys"] == 1


def test_references_larger_than_the_memory_budget(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    rng = random.Random(11)
    budget = 1 << 20
    keys = [f"customer-{i:09d}-{rng.randrange(1 << 30):x}" for i in range(120_000)]
    local_keys = [rng.choice(keys) if rng.random() < 0.999 else f"ghost-{rng.randrange(50)}" for _ in range(150_000)]
    local = pa.table({"k": pa.array(local_keys, pa.string())})
    reference = pa.table({"id": pa.array(keys, pa.string())})
    assert reference.nbytes > budget
    report = cw.validate_arrow(local.to_reader(max_chunksize=10_000), contract(rule("r", ["k"], "ref", ["id"])),
                               references=[("ref", one_pass(reference, 10_000))], max_memory_bytes=budget)
    entry, findings, total = expected(local, ["k"], reference, ["id"], "r", "ref")
    assert report["references"] == [entry]
    assert found(report) == findings and report["violation_count"] == total
    metrics = report["metrics"]
    assert metrics["peak_memory_bytes"] <= budget < metrics["peak_temp_bytes"]
    assert metrics["exact_runs"] > 1
    assert os.listdir(tmp_path) == []  # both sides' spill directories went with the run
