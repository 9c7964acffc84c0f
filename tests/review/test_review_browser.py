"""The HTML review page in a real browser (headless Chromium).

A passing and a failing check whose column names, rule names and label hold
hostile texts (script and event-handler payloads, quotes, a very long name,
right-to-left text with an override) are rendered, opened from disk, dumped as the DOM the
browser built, and photographed. No payload may run: each would mark the
document if it did, and a control page shows that the same browser does run
scripts. The pages, their DOM dumps and screenshots stay in the test's
temporary folder (pytest keeps those of its last runs), whose path the test
prints, for a person to look at; nothing is written into the checkout.

scripts/test.sh installs Debian's chromium; without it, or when it cannot
start at all, these tests are skipped.
"""
import html.parser
import json
import os
import shutil
import struct
import subprocess
import zlib

import pyarrow as pa
import pytest

import _corbelwick as cw
import review_documents as docs

WINDOW = (1280, 2600)

MARK = "document.documentElement.setAttribute('data-pwned', '{}')"
SCRIPT = "<script>" + MARK.format("script") + "</script>"
IMG = '<img src=x onerror="' + MARK.format("img") + '">'
SVG = '<svg onload="' + MARK.format("svg") + '"></svg>'
QUOTES = "name \"double\" 'single' `back` </code></span>"
LONG = "customer_lifetime_value_" + "w" * 150 + "_end"
RTL = "\u05e9\u05dd \u0627\u0644\u0639\u0645\u064a\u0644 \u202eexe.tnuoma"


def hostile_table(failing):
    names = [SCRIPT, IMG, QUOTES, LONG, RTL]
    columns = [
        pa.array([1, 2, 2, 4] if failing else [1, 2, 3, 4], pa.int64()),
        ["ok", None, "ok", "ok"] if failing else ["ok"] * 4,
        ["a", "b", "c", "b"] if failing else ["a", "b", "a", "b"],
        pa.array([None] * 4, pa.float64()),  # its rule never runs
        [1.5, -2.0, 3.0, 4.0] if failing else [1.5, 2.0, 3.0, 4.0],
    ]
    return pa.table(dict(zip(names, columns)))


def hostile_contract():
    return json.dumps({
        "version": "corbelwick.contract.v2",
        "columns": {
            SCRIPT: {"type": "int64", "unique": True},
            IMG: {"not_null": True},
            QUOTES: {"allowed": ["a", "b"]},
            LONG: {"min": 0},
            RTL: {"min": 0},
        },
        "row_rules": [{"name": SVG, "when": {"left": {"column": QUOTES}, "op": "eq", "right": {"literal": "b"}},
                       "assert": {"column": RTL, "min": 0}}],
    })


def write_case(folder, failing):
    """Writes the page and its neighbours as a reviewer would get them."""
    table = hostile_table(failing)
    contract = hostile_contract()
    report = cw.validate_arrow(table, contract)
    assert report["valid"] is not failing
    evidence = docs.build_evidence(report, table)
    label = f"{SCRIPT} {IMG} {RTL}"
    report_text, evidence_text = json.dumps(report), json.dumps(evidence)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "report.json").write_text(report_text, encoding="utf-8")
    (folder / "evidence.json").write_text(evidence_text, encoding="utf-8")
    (folder / "summary.md").write_text(
        cw.review_markdown_json(report_text, evidence_text, label, table.schema.names), encoding="utf-8")
    page = folder / "review.html"
    page.write_text(cw.review_html_json(report_text, evidence_text, contract, label, table.schema.names),
                    encoding="utf-8")
    return page, report


class Chromium:
    def __init__(self, binary, profile):
        self.binary, self.profile = binary, profile

    def run(self, *args):
        command = [self.binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                   "--no-first-run", "--disable-extensions", "--hide-scrollbars",
                   f"--user-data-dir={self.profile}", *args]
        # A sanitizer runtime preloaded for the module under test is not for
        # the browser, which does not start under it.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        return subprocess.run(command, capture_output=True, text=True, timeout=180, check=False, env=env)

    def dump_dom(self, page):
        result = self.run("--dump-dom", page.as_uri())
        assert result.returncode == 0, result.stderr[-2000:]
        return result.stdout

    def screenshot(self, page, png):
        png.unlink(missing_ok=True)
        result = self.run(f"--screenshot={png}", f"--window-size={WINDOW[0]},{WINDOW[1]}", page.as_uri())
        assert result.returncode == 0 and png.is_file(), result.stderr[-2000:]


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if binary is None:
        pytest.skip("chromium is not installed (scripts/test.sh installs it)")
    browser = Chromium(binary, tmp_path_factory.mktemp("chromium-profile"))
    probe = tmp_path_factory.mktemp("probe") / "probe.html"
    probe.write_text("<!doctype html><p>probe</p>", encoding="utf-8")
    try:
        result = browser.run("--dump-dom", probe.as_uri())
    except (OSError, subprocess.TimeoutExpired) as exc:
        pytest.skip(f"chromium cannot be started: {exc}")
    if result.returncode != 0 or "probe" not in result.stdout:
        pytest.skip(f"chromium cannot be started: {result.stderr[-500:]}")
    return browser


class Dom(html.parser.HTMLParser):
    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.attributes, self.texts = [], [], []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attributes.extend(name for name, _ in attrs)

    def handle_data(self, data):
        self.texts.append(data)

    @property
    def text(self):
        return "".join(self.texts)


def test_the_browser_runs_scripts_on_a_page_that_allows_them(chromium, tmp_path):
    # The control: without the review page's escaping and policy, the same
    # payloads mark the document, so their absence below means something.
    control = tmp_path / "control.html"
    control.write_text(f"<!doctype html><body>{SCRIPT}{IMG}{SVG}</body>", encoding="utf-8")
    dom = chromium.dump_dom(control)
    assert 'data-pwned="' in dom


def png_size_and_colours(png):
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    chunks, pos = [], 8
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            chunks.append(data[pos + 8:pos + 8 + length])
        pos += 12 + length
    pixels = zlib.decompress(b"".join(chunks))
    return (width, height), len(set(pixels))


@pytest.mark.parametrize("case", ["fail", "pass"])
def test_page_in_chromium(chromium, case, tmp_path, capsys):
    folder = tmp_path / case
    page, report = write_case(folder, failing=case == "fail")
    dom_text = chromium.dump_dom(page)
    (folder / "dom.html").write_text(dom_text, encoding="utf-8")
    dom = Dom(dom_text)

    # Nothing ran and nothing was made an element or an attribute.
    assert "data-pwned" not in dom.attributes
    assert not {"script", "img", "svg", "iframe", "object", "embed"} & set(dom.tags)
    assert not [a for a in dom.attributes if a.startswith("on")]
    assert dom.tags.count("a") == 4  # the skip link and the three neighbour files

    # The browser shows the hostile texts as text; the right-to-left
    # override is shown as its code point, so it reorders nothing, neither
    # in the page nor in its title.
    text = dom.text
    shown_rtl = docs.neutral_bidi(RTL)
    assert f"CorbelWick review · {SCRIPT} {IMG} {shown_rtl}" in text
    for value in (SCRIPT, IMG, shown_rtl):
        assert value in text
    assert not set(docs.BIDI_CONTROLS) & set(text)
    assert LONG in text  # 178 characters: shown whole
    assert "0 values evaluated" in text and LONG in text.split("Rules that were never asked")[1]
    if case == "fail":
        assert "Contract violations" in text
        assert f"{IMG} · row 1" in text
        assert f"{QUOTES}row 2allowed" in text  # code, then the row and rule spans
        assert f"Conditional rule `{SVG}` failed `min`" in text
        assert f"{report['violation_count']} violations" in text
    else:
        assert "Contract passed" in text and "Keep this result with your data" in text

    png = folder / "review.png"
    chromium.screenshot(page, png)
    size, colours = png_size_and_colours(png)
    assert size == WINDOW
    assert colours > 16  # a rendered page, not a blank one
    with capsys.disabled():
        print(f"\nreview page screenshot ({case}): {png}")
