"""The module's outer shell: names, order, signatures, documentation, classes."""
import importlib.util
import subprocess
import sys

import pytest

import _corbelwick as cw

FUNCTIONS = [
    ("profile_arrow", '(source, distinct="none", row_count_hint=None, max_memory_bytes=..., max_temp_bytes=...)'),
    (
        "suggest_arrow",
        "(source, infer_uniqueness=False, infer_categories=False, max_categories=20, infer_required=False, "
        "infer_ranges=True, range_tolerance=0.0, infer_row_count=True, row_count_hint=None, "
        "max_memory_bytes=..., max_temp_bytes=...)",
    ),
    ("fingerprint_arrow", '(source, version="v1")'),
    ("benchmark_fingerprint_arrow", '(source, version="v1")'),
    (
        "check_arrow",
        "(source, contract_json, row_count_hint=None, max_memory_bytes=..., max_temp_bytes=..., "
        "max_output_records=..., max_samples=..., threads=None, references=...)",
    ),
    (
        "benchmark_check_arrow",
        "(source, contract_json, row_count_hint=None, max_memory_bytes=..., max_temp_bytes=...)",
    ),
    (
        "check_partitions_arrow",
        "(sources, contract_json, max_memory_bytes=..., max_temp_bytes=..., max_output_records=..., "
        "max_samples=..., threads=None, references=...)",
    ),
    (
        "check_partitions_with_evidence_arrow",
        "(sources, contract_json, max_memory_bytes=..., max_temp_bytes=..., max_output_records=..., "
        "max_samples=..., threads=None, references=...)",
    ),
    (
        "check_with_evidence_arrow",
        "(source, contract_json, row_count_hint=None, max_memory_bytes=..., max_temp_bytes=..., "
        "max_output_records=..., max_samples=..., threads=None, references=...)",
    ),
    ("assemble_evidence_unchecked_arrow", "(source, contract_json, report_json)"),
    (
        "validate_arrow",
        "(source, contract_json, row_count_hint=None, max_memory_bytes=..., max_temp_bytes=..., "
        "max_output_records=..., max_samples=..., references=...)",
    ),
    (
        "validate_fast_arrow",
        "(source, contract_json, row_count_hint=None, max_memory_bytes=..., max_temp_bytes=..., "
        "max_output_records=..., max_samples=..., references=...)",
    ),
    (
        "diff_arrow",
        "(before, after, keys, max_memory_bytes=..., max_temp_bytes=..., max_output_records=..., "
        'max_samples=..., output_path=None, output_format="jsonl", before_row_count_hint=None, '
        'after_row_count_hint=None, input_bytes_hint=None, spill="auto")',
    ),
    (
        "scan_pii_arrow",
        '(source, max_findings=100, fingerprint_mode="unlinkable", fingerprint_key=None, key_id=None)',
    ),
    (
        "detect_leakage_arrow",
        "(train, test, keys, max_samples=20, max_memory_bytes=..., max_temp_bytes=...)",
    ),
    ("review_html_json", "(report_json, evidence_json, contract_json, label, column_names)"),
    ("review_markdown_json", "(report_json, evidence_json, label, column_names)"),
    ("generate_signing_keypair", "()"),
    ("sign_proof_receipt", "(report_json, private_key)"),
    ("sign_evidence_receipt", "(evidence_json, private_key)"),
    ("verify_proof_receipt", "(receipt_json)"),
    ("verify_proof_receipt_any", "(receipt_json, expected_public_key=None)"),
]

CLASS_NAMES = [
    "CorbelWickError",
    "ContractError",
    "SchemaError",
    "ResourceLimitError",
    "CorbelWickCorruptDataError",
    "CorruptDataError",
    "CorbelWickIoError",
    "CorbelWickArrowError",
    "ReceiptError",
]

DOC_BODIES = {
    "benchmark_check_arrow": "Internal release-gate hook: compile outside the timer, then measure exactly\n"
    "the same native execution path used by `check_arrow`.",
    "review_html_json": "Render the offline HTML review from a report, evidence and contract.\n\n"
    "The documents arrive as JSON so Python and the browser feed the one renderer\n"
    "the same bytes rather than each shaping the input its own way.",
    "review_markdown_json": "Render the Markdown CI summary from the same report and evidence.",
}


def test_all_lists_functions_classes_and_version_in_order():
    assert cw.__all__ == [name for name, _ in FUNCTIONS] + CLASS_NAMES + ["__version__"]
    assert type(cw.__all__) is list
    assert cw.__version__ == "0.7.1"
    assert cw.__doc__ == ""
    # Module attributes are added in the same order as __all__.
    names = [n for n in vars(cw) if n in set(cw.__all__)]
    assert names == cw.__all__


@pytest.mark.parametrize("name,signature", FUNCTIONS)
def test_function_signature_doc_and_owner(name, signature):
    fn = getattr(cw, name)
    assert fn.__name__ == name
    assert fn.__module__ == "_corbelwick"
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == DOC_BODIES.get(name)


def test_generate_signing_keypair_takes_no_arguments():
    with pytest.raises(TypeError):
        cw.generate_signing_keypair(1)
    with pytest.raises(TypeError):
        cw.generate_signing_keypair(seed=1)


def test_exception_classes():
    base = cw.CorbelWickError
    assert base.__name__ == "CorbelWickException"
    assert base.__module__ == "corbelwick"
    assert base.__bases__ == (ValueError,)
    assert cw.CorruptDataError is cw.CorbelWickCorruptDataError
    for name in CLASS_NAMES[1:]:
        cls = getattr(cw, name)
        assert cls.__bases__ == (base,)
        assert cls.__module__ == "corbelwick"
        assert cls.__doc__ is None
    assert cw.CorbelWickCorruptDataError.__name__ == "CorbelWickCorruptDataError"


def test_panic_exception_is_outside_the_exception_hierarchy():
    assert "PanicException" not in cw.__all__
    assert issubclass(cw.PanicException, BaseException)
    assert not issubclass(cw.PanicException, Exception)


def test_second_module_object_shares_the_exception_classes():
    spec = importlib.util.find_spec("_corbelwick")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not cw
    assert other.__all__ == cw.__all__
    for name in CLASS_NAMES:
        assert getattr(other, name) is getattr(cw, name)
    assert other.PanicException is cw.PanicException
    assert other.check_arrow is not cw.check_arrow


def test_import_does_not_import_pyarrow():
    code = "import sys, _corbelwick; print('pyarrow' in sys.modules, _corbelwick.__version__)"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.split() == ["False", "0.7.1"]


def test_first_errors_raised_from_many_threads_share_one_class():
    # Raising from many threads at once, in a fresh interpreter, gives
    # instances of one class object.
    code = r"""
import sys, threading
sys.path[:0] = """ + repr(sys.path) + r"""
import _corbelwick as cw, _corbelwick_testing as testing
seen = []
def work():
    try:
        testing.hook("error", ("cancelled",))
    except cw.CorbelWickError as e:
        seen.append(type(e))
ts = [threading.Thread(target=work) for _ in range(8)]
[t.start() for t in ts]; [t.join() for t in ts]
assert len(seen) == 8 and all(c is cw.CorbelWickError for c in seen), seen
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "ok"


def test_the_installed_module_carries_no_test_hook():
    assert not [n for n in dir(cw) if "hook" in n.lower() or "test" in n.lower()]


def test_a_subinterpreter_cannot_import_the_module():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        script = ("try:\n    import _corbelwick\nexcept ImportError as e:\n"
                  "    assert 'subinterpreters' in str(e), e\nelse:\n    raise AssertionError('imported')\n")
        interpreters.run_string(interp, script)
    finally:
        interpreters.destroy(interp)
