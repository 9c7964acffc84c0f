"""The examples of docs/contract.md run as the page says: the Python blocks
of each section in page order in one namespace that starts from the blocks
above the first section (the imports), and each JSON block (a contract)
handed to the Python block right after it as `contract_json`. A failing
example reports the line of the page it stands on."""
import json
import pathlib
import re

import pytest

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "contract.md"
TEXT = DOC.read_text(encoding="utf-8")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
SECTION = re.compile(r"^## (.+)$", re.M)


def blocks(start, end):
    """(language, line of the page where the code starts, code) of each
    fenced block between two offsets of the page."""
    return [(m.group(1), TEXT.count("\n", 0, m.start(2)) + 1, m.group(2))
            for m in FENCE.finditer(TEXT, start, end)]


def sections():
    heads = list(SECTION.finditer(TEXT))
    ends = [h.start() for h in heads[1:]] + [len(TEXT)]
    return {h.group(1): (h.start(), end) for h, end in zip(heads, ends)}


def run(found, namespace):
    for i, (lang, line, code) in enumerate(found):
        if lang == "json":
            json.loads(code)
            assert i + 1 < len(found) and found[i + 1][0] == "python", f"contract.md:{line}: no example runs it"
            namespace["contract_json"] = code
        else:
            # Padded so that a traceback names the line of the page.
            exec(compile("\n" * (line - 1) + code, str(DOC), "exec"), namespace)


def test_the_page_has_only_python_and_json_examples():
    assert {lang for lang, _, _ in blocks(0, len(TEXT))} == {"python", "json"}


@pytest.mark.parametrize("section", [name for name, span in sections().items() if blocks(*span)])
def test_the_examples_of_a_section_run(section, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "contract_reference"}
    run(blocks(0, SECTION.search(TEXT).start()), namespace)
    run(blocks(*sections()[section]), namespace)
