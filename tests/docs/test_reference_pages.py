"""The examples of every reference page under docs/ run as the page says:
the Python blocks of each section in page order in one namespace that starts
from the blocks above the page's first section (its imports and helpers).
Each JSON block (a contract) is a file that the text right above it names
and the Python block right after it reads: it is written there, in the
example's own folder, first. On the pages that say so (contract.md), every
Python block also runs on its own, after only the blocks above the first
section, as a reader runs it pasted into a fresh interpreter. The Python
blocks of README.md run too, in order in one namespace. A failing example
reports the page and the line it stands on. Every Python block also reads
as a whole when pasted line by line into Python's interactive prompt."""
import code
import io
import json
import pathlib
import re
import subprocess
import sys
import tokenize

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
PAGES = {path.name: path.read_text(encoding="utf-8") for path in sorted(DOCS.glob("*.md"))}
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
SECTION = re.compile(r"^## (.+)$", re.M)
HEADING = re.compile(r"^#{2,6} (.+)$", re.M)


def blocks(text, start, end):
    """(language, line of the page where the code starts, code, the text
    between the block before it, or `start`, and the block) of each fenced
    block between two offsets of a page."""
    found, lead_start = [], start
    for m in FENCE.finditer(text, start, end):
        found.append((m.group(1), text.count("\n", 0, m.start(2)) + 1, m.group(2), text[lead_start:m.start()]))
        lead_start = m.end()
    return found


def sections(text):
    heads = list(SECTION.finditer(text))
    ends = [h.start() for h in heads[1:]] + [len(text)]
    return {h.group(1): (h.start(), end) for h, end in zip(heads, ends)}


JSON_FILE = re.compile(r"`([\w.-]+\.json)`")


def run(page, found, namespace):
    """Runs the blocks in the current folder: a JSON block is written to the
    file its text names, a Python block runs in `namespace`."""
    for i, (lang, line, code, lead) in enumerate(found):
        if lang == "json":
            json.loads(code)
            names = JSON_FILE.findall(lead)
            assert names, f"{page}:{line}: the text above the JSON block names no file for it"
            assert i + 1 < len(found) and found[i + 1][0] == "python", f"{page}:{line}: no example runs it"
            assert names[-1] in found[i + 1][2], f"{page}:{line}: the example after it does not read {names[-1]}"
            pathlib.Path(names[-1]).write_text(code, encoding="utf-8")
        else:
            # Padded so that a traceback names the line of the page.
            exec(compile("\n" * (line - 1) + code, str(DOCS / page), "exec"), namespace)


README = (DOCS.parent / "README.md").read_text(encoding="utf-8")
LINK = re.compile(r"\]\((?:docs/)?([\w.-]+\.md)(?:#([\w-]+))?\)")


def anchor(heading):
    """The anchor a Markdown renderer gives a heading, as GitHub makes it."""
    return re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")


def run_readme():
    """Runs the Python blocks of the README in the current folder, in order
    in one namespace, and gives the namespace."""
    found = [block for block in blocks(README, 0, len(README)) if block[0] == "python"]
    assert found
    namespace = {"__name__": "reference_readme"}
    for _, line, code, _ in found:
        exec(compile("\n" * (line - 1) + code, str(DOCS.parent / "README.md"), "exec"), namespace)
    return namespace


def test_the_examples_of_the_readme_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_readme()


def test_the_examples_of_the_readme_run_again_to_the_same_report(tmp_path, monkeypatch):
    # Pasted again in the same folder, they find the files of the first run.
    monkeypatch.chdir(tmp_path)
    first, second = run_readme()["report"], run_readme()["report"]
    assert first == second and first["rows"] == 3


def test_the_readme_links_every_page():
    assert {page for page, _ in LINK.findall(README)} == set(PAGES)


@pytest.mark.parametrize("source", ["README.md", *sorted(PAGES)])
def test_links_between_the_pages_reach_a_section(source):
    text = README if source == "README.md" else PAGES[source]
    for page, section in LINK.findall(text):
        assert page in PAGES, f"{source} links to a page that is not there: {page}"
        heads = {anchor(h) for h in HEADING.findall(PAGES[page])}
        assert not section or section in heads, f"{source} links to a section {page} lacks: #{section}"


class Prompt(code.InteractiveConsole):
    """Python's interactive prompt reading a block pasted into it line by
    line. It compiles each statement as the prompt would, without running it,
    and keeps the lines whose statement does not compile."""

    def __init__(self):
        super().__init__()
        self.refused = []

    def push(self, line):
        # The prompt ends a statement at an empty line unless a bracket or a
        # string is still open, even where more of an indented block follows.
        # The console's own reading waits there when the statement is not yet
        # whole (a `try:` before its `except`), so it is compiled here as the
        # prompt compiles it.
        if line == "" and self.buffer and not self.left_open("\n".join(self.buffer)):
            try:
                compile("\n".join(self.buffer) + "\n", self.filename, "single")
            except SyntaxError:
                self.refused.append(self.line)
                self.resetbuffer()
                return False
        return super().push(line)

    @staticmethod
    def left_open(source):
        """Whether a bracket, a string or a backslash is left open."""
        try:
            for _ in tokenize.generate_tokens(io.StringIO(source + "\n").readline):
                pass
        except tokenize.TokenError:
            return True
        return False

    def runcode(self, code):
        pass

    def showsyntaxerror(self, filename=None, **kwargs):
        self.refused.append(self.line)

    def paste(self, lines):
        for self.line, text in lines:
            self.push(text)
        self.push("")
        return self.refused


# Snippets, and whether the prompt refuses any of their lines.
PASTED = [
    ("try:\n    x = 1\n\n    y = 2\nfinally:\n    pass", True),
    ("try:\n    x = 1\n    y = 2\nfinally:\n    pass", False),
    ("@staticmethod\n\ndef f():\n    pass", True),
    ("if True:\n    x = 1\n\nelse:\n    x = 2", True),
    ("def f():\n    x = 1\n\n    return x", True),
    ("def f():\n    x = 1\n    \n    return x", False),
    ("for i in range(2):\n    pass\nx = 1", True),
    ("for i in range(2):\n    pass\n\nx = 1", False),
    ("x = (1,\n\n     2)", False),
    ("def f():\n    return [\n\n        1]", False),
    ('s = """a\n\nb"""', False),
]


@pytest.mark.parametrize("snippet, refused", PASTED)
def test_the_prompt_check_refuses_what_the_prompt_refuses(snippet, refused):
    prompt = subprocess.run([sys.executable, "-I", "-q", "-i"], input=snippet + "\n", capture_output=True,
                            text=True, check=True)
    assert ("Error" in prompt.stderr) == refused, prompt.stderr
    assert bool(Prompt().paste(enumerate(snippet.split("\n"), start=1))) == refused


@pytest.mark.parametrize("page", ["README.md", *sorted(PAGES)])
def test_the_examples_read_the_same_pasted_into_the_prompt(page):
    # At the prompt a statement at the top level ends an indented block
    # only after a blank line; without one, the prompt refuses it.
    text = README if page == "README.md" else PAGES[page]
    refused = [line for lang, start, code_text, _ in blocks(text, 0, len(text)) if lang == "python"
               for line in Prompt().paste(enumerate(code_text.removesuffix("\n").split("\n"), start=start))]
    assert refused == [], f"{page}: lines of its examples the prompt refuses"


@pytest.mark.parametrize("page", sorted(PAGES))
def test_a_page_has_only_python_and_json_examples(page):
    text = PAGES[page]
    assert {found[0] for found in blocks(text, 0, len(text))} <= {"python", "json"}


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


# Pages each of whose examples runs on its own after the page's opening
# blocks, as the page says.
ON_THEIR_OWN = ["contract.md"]


def examples_alone(page):
    """The blocks of each example of a page after its first section: a
    Python block, with the JSON block right before it if there is one."""
    text = PAGES[page]
    found = blocks(text, SECTION.search(text).start(), len(text))
    return [found[i - 1:i + 1] if i and found[i - 1][0] == "json" else [block]
            for i, block in enumerate(found) if block[0] == "python"]


ALONE = [(page, example) for page in ON_THEIR_OWN for example in examples_alone(page)]


def test_the_pages_that_run_their_examples_alone_say_so():
    for page in ON_THEIR_OWN:
        assert "Each example runs on its own after this block" in PAGES[page]


@pytest.mark.parametrize(("page", "example"), ALONE, ids=[f"{page}:{example[-1][1]}" for page, example in ALONE])
def test_an_example_runs_alone_after_the_opening_blocks(page, example, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    text = PAGES[page]
    namespace = {"__name__": "reference_" + page.removesuffix(".md")}
    run(page, blocks(text, 0, SECTION.search(text).start()), namespace)
    run(page, example, namespace)
