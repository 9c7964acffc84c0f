"""The examples of every reference page under docs/ run as the page says:
the Python blocks of each section in page order in one namespace that starts
from the blocks above the page's first section (its imports and helpers),
and each JSON block (a contract) handed to the Python block right after it
as `contract_json`. A failing example reports the page and the line it
stands on."""
import json
import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
PAGES = {path.name: path.read_text(encoding="utf-8") for path in sorted(DOCS.glob("*.md"))}
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
SECTION = re.compile(r"^## (.+)$", re.M)


def blocks(text, start, end):
    """(language, line of the page where the code starts, code) of each
    fenced block between two offsets of a page."""
    return [(m.group(1), text.count("\n", 0, m.start(2)) + 1, m.group(2))
            for m in FENCE.finditer(text, start, end)]


def sections(text):
    heads = list(SECTION.finditer(text))
    ends = [h.start() for h in heads[1:]] + [len(text)]
    return {h.group(1): (h.start(), end) for h, end in zip(heads, ends)}


def run(page, found, namespace):
    for i, (lang, line, code) in enumerate(found):
        if lang == "json":
            json.loads(code)
            assert i + 1 < len(found) and found[i + 1][0] == "python", f"{page}:{line}: no example runs it"
            namespace["contract_json"] = code
        else:
            # Padded so that a traceback names the line of the page.
            exec(compile("\n" * (line - 1) + code, str(DOCS / page), "exec"), namespace)


README = (DOCS.parent / "README.md").read_text(encoding="utf-8")
LINK = re.compile(r"\]\((?:docs/)?([\w.-]+\.md)(?:#([\w-]+))?\)")


def anchor(heading):
    """The anchor a Markdown renderer gives a heading, as GitHub makes it."""
    return re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")


def test_the_readme_links_every_page():
    assert {page for page, _ in LINK.findall(README)} == set(PAGES)


@pytest.mark.parametrize("source", ["README.md", *sorted(PAGES)])
def test_links_between_the_pages_reach_a_section(source):
    text = README if source == "README.md" else PAGES[source]
    for page, section in LINK.findall(text):
        assert page in PAGES, f"{source} links to a page that is not there: {page}"
        heads = {anchor(h) for h in SECTION.findall(PAGES[page])}
        assert not section or section in heads, f"{source} links to a section {page} lacks: #{section}"


@pytest.mark.parametrize("page", sorted(PAGES))
def test_a_page_has_only_python_and_json_examples(page):
    text = PAGES[page]
    assert {lang for lang, _, _ in blocks(text, 0, len(text))} <= {"python", "json"}


CASES = [(page, name) for page, text in PAGES.items() for name, span in sections(text).items()
         if blocks(text, *span)]


@pytest.mark.parametrize(("page", "section"), CASES, ids=[f"{page}: {name}" for page, name in CASES])
def test_the_examples_of_a_section_run(page, section, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    text = PAGES[page]
    first = SECTION.search(text)
    namespace = {"__name__": "reference_" + page.removesuffix(".md")}
    run(page, blocks(text, 0, first.start() if first else len(text)), namespace)
    run(page, blocks(text, *sections(text)[section]), namespace)
