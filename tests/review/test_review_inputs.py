"""What the review pages read of their documents: required members and the
order in which their absence is reported, defaults for optional members,
the fingerprint text, the never-evaluated columns, the "Start here" advice,
value display, truncation and the pretty contract JSON."""
import json

import pytest

import _corbelwick as cw
from review_documents import (FINGERPRINT_TEXT, evidence, finding, html, markdown, pretty_ascii, report,
                              truncate)

MISSING = "Review input is missing `{}`"


def fails(render, message):
    with pytest.raises(cw.ContractError) as info:
        render()
    assert str(info.value) == message
    assert info.value.code == "CW_CONTRACT_INVALID_JSON"
    assert not hasattr(info.value, "path")


def both(rep, ev=None):
    """The two renderers over the same documents."""
    return {"markdown": lambda: markdown(rep, ev), "html": lambda: html(rep, ev)}


# ---- failures ------------------------------------------------------------------

JSON_TEXT_ERRORS = [
    # (report text, evidence text, contract text, message)
    ("{} x", "{}", "{}", "trailing characters at line 1 column 4"),
    ("", "{}", "{}", "EOF while parsing a value at line 1 column 0"),
    ('{"valid": true, "findings": []}', "[1,", "{}", "EOF while parsing a value at line 1 column 3"),
    ("{", "{", "{", "EOF while parsing an object at line 1 column 1"),  # the report is read first
]


@pytest.mark.parametrize("rep,ev,contract,message", JSON_TEXT_ERRORS)
def test_text_that_is_not_json_fails_before_anything_is_read(rep, ev, contract, message):
    fails(lambda: cw.review_markdown_json(rep, ev, "l", []), message)
    fails(lambda: cw.review_html_json(rep, ev, contract, "l", []), message)


def test_contract_must_be_json_even_when_the_report_is_incomplete():
    fails(lambda: cw.review_html_json("{}", "{}", '{"columns": [}', "l", []),
          "expected value at line 1 column 14")


MISSING_MEMBERS = [
    # (id, report, evidence, member reported by markdown, member reported by html)
    ("report-is-an-array", [], None, "findings", "findings"),
    ("findings-reported-before-valid", {"rows": 1}, None, "findings", "findings"),
    ("findings-not-an-array", report(findings=()) | {"findings": {}}, None, "findings", "findings"),
    ("valid-missing", {"findings": [], "rows": 1, "violation_count": 0}, None, "valid", "valid"),
    ("valid-a-string", report(valid="true"), None, "valid", "valid"),
    ("count-and-rows-missing", {"valid": True, "findings": []}, None, "violation_count", "rows"),
    ("rows-missing", {"valid": True, "findings": [], "violation_count": 0}, None, "rows", "rows"),
    ("first-finding-without-rule", report(False, [{"column": "a"}]), None, "findings[].rule",
     "findings[].rule"),
    ("first-finding-not-an-object", report(False, ["oops"]), None, "findings[].rule", "findings[].rule"),
    ("later-finding-without-rule", report(False, [finding(), {"message": "m"}]), None, "findings[].rule",
     "findings[].rule"),
    ("passing-report-with-a-ruleless-finding", report(True, [42]), None, "findings[].rule", "findings[].rule"),
    ("rule-wins-over-the-evidence", report(False, [finding(), {}]), {}, "findings[].rule", "findings[].rule"),
    ("evidence-not-an-object", report(), [1], "dataset", "dataset"),
    ("dataset-missing", report(), {"engine": {"version": "1"}}, "dataset", "dataset"),
    ("dataset-not-an-object", report(), {"dataset": "v2"}, "dataset.fingerprint_version",
     "dataset.fingerprint_version"),
    ("version-missing", report(), {"dataset": {"fingerprint_digest": []}}, "dataset.fingerprint_version",
     "dataset.fingerprint_version"),
    ("digest-missing", report(), {"dataset": {"fingerprint_version": "v2"}}, "dataset.fingerprint_digest",
     "dataset.fingerprint_digest"),
    ("digest-not-an-array", report(), evidence(digest="00ff"), "dataset.fingerprint_digest",
     "dataset.fingerprint_digest"),
    ("digest-byte-256", report(), evidence(digest=[0, 256]), "dataset.fingerprint_digest",
     "dataset.fingerprint_digest"),
    ("digest-byte-negative", report(), evidence(digest=[-1]), "dataset.fingerprint_digest",
     "dataset.fingerprint_digest"),
    ("digest-byte-fraction", report(), evidence(digest=[1.0]), "dataset.fingerprint_digest",
     "dataset.fingerprint_digest"),
    ("digest-byte-string", report(), evidence(digest=["1"]), "dataset.fingerprint_digest",
     "dataset.fingerprint_digest"),
    ("digest-byte-huge", report(), evidence(digest=[10**30]), "dataset.fingerprint_digest",
     "dataset.fingerprint_digest"),
    ("fingerprint-before-engine", report(), {}, "dataset", "dataset"),
]


@pytest.mark.parametrize("rep,ev,md_member,html_member", [c[1:] for c in MISSING_MEMBERS],
                         ids=[c[0] for c in MISSING_MEMBERS])
def test_missing_members_are_reported_in_order(rep, ev, md_member, html_member):
    renders = both(rep, ev)
    fails(renders["markdown"], MISSING.format(md_member))
    fails(renders["html"], MISSING.format(html_member))


def test_engine_version_is_needed_by_the_page_only():
    ev = evidence()
    del ev["engine"]
    assert markdown(report(), ev).endswith("This review is local. Evidence is unsigned until signed separately.\n")
    fails(lambda: html(report(), ev), MISSING.format("engine.version"))
    fails(lambda: html(report(), evidence() | {"engine": {"name": "corbelwick"}}), MISSING.format("engine.version"))


def test_documents_are_not_compared_with_each_other():
    # Evidence of another run, and a report whose `valid` disagrees with its
    # count: the pages follow `valid` and say so without complaint.
    rep = report(True, [finding()], violation_count=9)
    text = markdown(rep, evidence(engine_version="9.9.9"))
    assert "**Start here:** Keep this result with your data\n" in text
    assert "**Passed** · 9 violations · 5 rows\n" in text
    assert "- email, row 3: not\\_null — Null value is not allowed\n" in text
    assert '<span class="badge pass">Contract passed</span>' in html(rep)


# ---- fingerprint, never-evaluated columns ------------------------------------------

@pytest.mark.parametrize("version,digest,text", [
    ("v2", [0, 255, 16], "cw-fp-v2:00ff10"),
    ("v2", [], "cw-fp-v2:"),
    (2, [0, 255, 16], "cw-fp-2:00ff10"),
    (None, [10], "cw-fp-None:0a"),
    ("v2", list(range(0, 256, 8)), FINGERPRINT_TEXT),
])
def test_fingerprint_text(version, digest, text):
    ev = evidence(version=version, digest=digest)
    assert f"\nDataset fingerprint: {text}\n" in markdown(report(), ev)
    assert f"<dt>Dataset fingerprint</dt><dd><code>{text}</code></dd>" in html(report(), ev)


NEVER_EVALUATED = [
    # (evaluated_columns, evaluated_indices, column_names, names listed)
    ([5, 0, 0], [0, 2, 9], ["a", "b", "c"], ["c", "column 9"]),
    ([1, 0], [0, "2"], ["a", "b", "c"], ["column 18446744073709551615"]),
    ([0, 0, 0], [1], ["a", "b"], ["b"]),  # extra counts are ignored
    ([0, "0", 0.0, -0, 7], [0, 1, 2, 3, 4], ["a", "b", "c", "d", "e"], ["a", "d"]),  # -0 is read as 0
    ([0, 0], [1, 1], ["a", "b"], ["b", "b"]),
    ([0], [18446744073709551616], [], ["column 18446744073709551615"]),
    ([0], [3], [], ["column 3"]),
    (None, [0], ["a"], []),
    ([0], {"0": 0}, ["a"], []),
]


@pytest.mark.parametrize("counts,indices,names,listed", NEVER_EVALUATED)
def test_never_evaluated_columns(counts, indices, names, listed):
    rep = report()
    if counts is not None:
        rep["evaluated_columns"] = counts
    rep["evaluated_indices"] = indices
    text = markdown(rep, column_names=names)
    page = html(rep, column_names=names)
    if not listed:
        assert "had no value" not in text and "never asked" not in page
        return
    block = (f"\n\n**{len(listed)} column(s) had no value for their rules to check.** A rule that was never "
             f"asked did not pass.\n\n" + "".join(f"- {n}: 0 values evaluated\n" for n in listed) + "\nDataset")
    assert block in text
    section = (f"<section><h2>Rules that were never asked</h2><p>{len(listed)} column(s) had no value for their "
               f"rules to check. A rule that was never asked did not pass.</p>"
               + "".join(f'<article class="finding"><div class="location"><code>{n}</code><span>0 values '
                         f'evaluated</span></div></article>' for n in listed) + "</section>")
    assert section in page


# ---- "Start here" ----------------------------------------------------------------

START_HERE = [
    # (id, report, markdown title, markdown body, html title, html body)
    ("passing", report(True), "Keep this result with your data", "The declared contract passed on this dataset.",
     "Keep this result with your data", "The declared contract passed on this dataset."),
    ("failing-without-findings", report(False, violation_count=4), "Inspect the violations",
     "Rerun with --max-samples 20 to include finding details.", "Inspect the violations",
     "Rerun with --max-samples 20 to include finding details."),
    ("dataset-finding", report(False, [finding("unique", "$dataset", None, "dup")]),
     "$dataset · row None", "Inspect the unique rule in your contract. Rows are zero indexed.",
     "$dataset · row None", "Inspect the unique rule in your contract. Rows are zero indexed."),
    ("finding-without-row-or-column", report(False, [{"rule": "row_count"}]),
     "Dataset · row —", "Inspect the row\\_count rule in your contract. Rows are zero indexed.",
     "Dataset · row —", "Inspect the row_count rule in your contract. Rows are zero indexed."),
    ("first-finding-only", report(False, [finding("min", "a_b", 12), finding("max", "c", 13)]),
     "a\\_b · row 12", "Inspect the min rule in your contract. Rows are zero indexed.",
     "a_b · row 12", "Inspect the min rule in your contract. Rows are zero indexed."),
]


@pytest.mark.parametrize("rep,md_title,md_body,html_title,html_body", [c[1:] for c in START_HERE],
                         ids=[c[0] for c in START_HERE])
def test_start_here(rep, md_title, md_body, html_title, html_body):
    assert f"# CorbelWick data review\n\n**Start here:** {md_title}\n\n{md_body}\n\n" in markdown(rep)
    assert f'<div class="eyebrow">Start here</div><h1>{html_title}</h1><p>{html_body}</p>' in html(rep)


def test_failing_report_without_findings_shows_the_sample_hint():
    rep = report(False, violation_count=4)
    text = markdown(rep, label="orders")
    assert ("Dataset: orders\n\nFinding details are off. Rerun with `--max-samples 20`.\n\n"
            "**Contract violations** · 4 violations · 5 rows\n\n") in text
    page = html(rep, label="orders")
    assert ('<p class="muted">orders</p><pre>--max-samples 20</pre><p class="muted">Finding details are off by '
            'default. Enabling samples can include sensitive content in every artifact.</p><nav') in page
    assert '<span class="badge ">Contract violations</span></header>' in page
    for passing in (markdown(report(True)), html(report(True))):
        assert "max-samples" not in passing


# ---- the Markdown summary -----------------------------------------------------------

def test_markdown_summary_of_a_passing_report_line_by_line():
    assert markdown(report(True, violation_count=0, rows=5), label="orders") == (
        "# CorbelWick data review\n\n"
        "**Start here:** Keep this result with your data\n\n"
        "The declared contract passed on this dataset.\n\n"
        "Dataset: orders\n\n"
        "**Passed** · 0 violations · 5 rows\n\n"
        "0 sampled finding(s); not a complete list when truncated. Violations are not a count of distinct "
        "failing rows.\n\n"
        f"\nDataset fingerprint: {FINGERPRINT_TEXT}\n\n"
        "This review is local. Evidence is unsigned until signed separately.\n")


@pytest.mark.parametrize("item,line", [
    (finding("unique", "user_id", 7, "ab cd"), "- user\\_id, row 7: unique — ab cd\n"),
    ({"rule": "unique", "column": "user_id", "row": 7}, "- user\\_id, row 7: unique — \n"),
    (finding("pattern", "c", 1, "first\n  second"), "- c, row 1: pattern — first second\n"),
    ({"rule": "row_count"}, "- Dataset, row None: row\\_count — \n"),
    (finding("r", "c", None, ""), "- c, row None: r — \n"),
    (finding("r", ["a", 1], {"k": True}, 2.5), '- \\[&quot;a&quot;,1\\], row \\{&quot;k&quot;:true\\}: r — 2.5\n'),
    (finding(None, "c", 0, None), "- c, row 0: None — None\n"),
])
def test_markdown_finding_lines(item, line):
    text = markdown(report(False, [item, finding()]))
    assert "not a count of distinct failing rows.\n\n" + line + "- email, row 3: not\\_null" in text


@pytest.mark.parametrize("count,rows,line", [
    ('"3"', "5", "3 violations · 5 rows"),
    ('{"a": 1}', "[1, 2]", "\\{&quot;a&quot;:1\\} violations · \\[1,2\\] rows"),
    ("2.50", "1e3", "2.50 violations · 1e3 rows"),
    ("null", "false", "None violations · False rows"),
])
def test_markdown_counts_show_any_value(count, rows, line):
    rep = f'{{"valid": false, "findings": [], "violation_count": {count}, "rows": {rows}}}'
    text = cw.review_markdown_json(rep, json.dumps(evidence()), "l", [])
    assert f"\n\n**Contract violations** · {line}\n\n0 sampled" in text


def test_markdown_empty_label():
    assert "\n\nDataset: \n\n**Passed**" in markdown(report(), label="")


# ---- the HTML page ------------------------------------------------------------------

def test_page_loads_nothing_and_links_only_its_neighbours():
    page = html(report(False, [finding()]), contract={"columns": {"a": {}}})
    assert page.startswith(
        '<!doctype html><html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width,initial-scale=1">'
        '<meta http-equiv="Content-Security-Policy" content="default-src &#39;none&#39;; style-src '
        '&#39;unsafe-inline&#39;; base-uri &#39;none&#39;; form-action &#39;none&#39;">'
        "<title>CorbelWick review · orders</title><style>\n:root {")
    assert page.endswith(
        "<footer>Generated from one validation and fingerprint scan. No external assets or telemetry.<br>"
        "This HTML is not signed. Sign evidence.json separately to attest the engine result.<br>"
        "Review contract literals, column names and enabled samples before sharing.</footer></main></body></html>")
    assert "</style></head><body><a class=\"skip\" href=\"#main\">Skip to review</a><main id=\"main\">" in page
    lowered = page.lower()
    for needle in ("<script", "<img", "<link", "<iframe", "src=", "url(", "@import", "http:", "https:",
                   "style=\""):
        assert needle not in lowered
    # No line feed outside the style sheet and the pretty JSON.
    outside = page.split("<style>")[0] + page.split("</style>")[1].split("<pre>")[0]
    assert "\n" not in outside


@pytest.mark.parametrize("truncated,sentence", [
    (True, "This is not a complete list. "), (False, ""), (None, ""), ("true", "")])
def test_page_truncation_sentence(truncated, sentence):
    rep = report(False, [finding()], violation_count=9)
    if truncated is not None:
        rep["truncated"] = truncated
    assert (f'<p class="muted">1 sampled finding(s). {sentence}A violation count is not a count of distinct '
            f"failing rows. Unlisted rules are not marked as passed.</p>") in html(rep)


def test_page_metrics_and_findings():
    rep = report(False, [finding("unique", "$dataset", None, "Duplicate value"),
                         {"rule": "x", "message": "two\nlines"}, {"rule": 5, "row": 2, "column": "c"}],
                 violation_count=250, rows="12")
    page = html(rep)
    assert ('<div class="metrics"><div class="metric"><span class="value">250 violations</span><span '
            'class="label">Exact total</span></div><div class="metric"><span class="value">12</span><span '
            'class="label">Rows scanned</span></div><div class="metric"><span class="value">3</span><span '
            'class="label">Sampled findings</span></div></div>') in page
    assert ('<article class="finding"><div class="location"><code>$dataset</code><span>row None</span>'
            '<span>unique</span></div><p>Duplicate value</p></article>'
            '<article class="finding"><div class="location"><code>Dataset</code><span>row —</span>'
            '<span>x</span></div><p>two\nlines</p></article>'
            '<article class="finding"><div class="location"><code>c</code><span>row 2</span>'
            '<span>5</span></div><p></p></article></section>') in page


@pytest.mark.parametrize("raw,shown", [
    ("null", "None"), ("true", "True"), ("false", "False"), ("7", "7"), ("2.50", "2.50"), ("-1e-7", "-1e-7"),
    ('"plain text"', "plain text"), ('[1, "a"]', "[1,&quot;a&quot;]"), ('{"k": null}', "{&quot;k&quot;:null}"),
    ('["\\u0001\\n", "é"]', '[&quot;\\u0001\\n&quot;,&quot;é&quot;]'), ('{"b": 1, "a": [{}]}', "{&quot;a&quot;:[{}],&quot;b&quot;:1}"),
])
def test_values_are_displayed_as_read(raw, shown):
    rep = '{"valid": false, "violation_count": 1, "rows": 1, "findings": [{"rule": "r", "message": %s}]}' % raw
    page = cw.review_html_json(rep, json.dumps(evidence()), "{}", "l", [])
    assert f"<span>r</span></div><p>{shown}</p></article>" in page


def test_identity_rows():
    rep = report(contract_source_digest="cw-contract-v2:ab", schema_digest=["s"], compiled_plan_digest=None,
                 resources={"max_samples": 20, "max_memory_bytes": 1},
                 metrics={"peak_memory_bytes": 10, "spill_bytes": "0"})
    page = html(rep)
    rows = [("Dataset fingerprint", FINGERPRINT_TEXT), ("Contract digest", "cw-contract-v2:ab"),
            ("Schema digest", "[&quot;s&quot;]"), ("Plan digest", "None"), ("Engine version", "0.7.1"),
            ("max memory bytes", "1"), ("max samples", "20"), ("peak memory bytes", "10"), ("spill bytes", "0")]
    expected = "".join(f"<dt>{k}</dt><dd><code>{v}</code></dd>" for k, v in rows)
    assert f"<section><h2>Data identity and execution</h2><dl>{expected}</dl><p class=\"muted\">" in page

    bare = html(report(resources=[], metrics={}))
    assert ("<dt>Contract digest</dt><dd><code></code></dd><dt>Schema digest</dt><dd><code></code></dd>"
            "<dt>Plan digest</dt><dd><code></code></dd><dt>Engine version</dt><dd><code>0.7.1</code></dd></dl>") in bare


CONTRACT_BLOCKS = [
    # (contract, titles shown)
    ({"columns": {"id": {"type": "int64"}}, "row_rules": []}, ["Columns"]),
    ({"columns": {}, "row_rules": None, "dataset_rules": {"row_count": {"min": 1}}}, ["Dataset rules"]),
    ({"dataset_rules": 5, "row_rules": "text", "columns": True}, ["Columns", "Row rules", "Dataset rules"]),
    ([{"columns": {"a": 1}}], []),
    ("contract", []),
    ({"version": "corbelwick.contract.v9", "other": {"a": 1}}, []),
]


@pytest.mark.parametrize("contract,titles", CONTRACT_BLOCKS)
def test_what_was_checked_blocks(contract, titles):
    page = html(report(), contract=contract)
    section = page.split("<section><h2>What was checked</h2>")[1].split("</section>")[0]
    assert section.startswith("<p>These are the declared rules, not individual pass verdicts.</p>")
    shown = [part.split("</summary>")[0] for part in section.split("<summary>")[1:]]
    assert shown == titles
    for title in titles:
        name = title.lower().replace(" ", "_")
        block = section.split(f"<summary>{title}</summary><pre>")[1].split("</pre></details>")[0]
        text = pretty_ascii(contract[name])
        assert block == text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;")


def test_contract_column_block_is_five_lines():
    page = html(report(), contract={"columns": {"id": {"type": "int64"}}})
    assert ("<details><summary>Columns</summary><pre>{\n  &quot;id&quot;: {\n    &quot;type&quot;: &quot;int64&quot;\n"
            "  }\n}</pre></details>") in page


@pytest.mark.parametrize("value", [
    {"b": [1, "\u00e9"], "a": {}},
    {"\U0001F600 key": "\x7f/\x00\x1f\b\t\n\x0c\r\"\\", "z": [[], {}, [None, True, False]], "B": -0.5},
    {"\u05e9\u05dc\u05d5\u05dd": {"\u202e": "\u2028"}, "<tag>": "a & 'b'"},
])
def test_pretty_contract_json_is_ascii(value):
    page = html(report(), contract={"columns": value})
    block = page.split("<summary>Columns</summary><pre>")[1].split("</pre>")[0]
    assert block.isascii()
    expected = pretty_ascii(value)
    assert block == expected.replace("&", "&amp;").replace('"', "&quot;").replace("'", "&#x27;") \
        .replace("<", "&lt;").replace(">", "&gt;")


def test_pretty_json_edge_case_layout():
    page = html(report(), contract={"columns": {"b": [1, "\u00e9"], "a": {}}})
    block = page.split("<summary>Columns</summary><pre>")[1].split("</pre>")[0].replace("&quot;", '"')
    assert block.split("\n") == ["{", '  "a": {},', '  "b": [', "    1,", '    "\\u00e9"', "  ]", "}"]


# ---- truncation ------------------------------------------------------------------------

@pytest.mark.parametrize("text", ["x" * 1000, "\u00e9" * 1000, "x" * 1001, "\U0001F600" * 1001, "ab" * 5000],
                         ids=["1000-ascii", "1000-two-byte", "1001-ascii", "1001-four-byte", "10000-ascii"])
def test_long_values_are_cut_at_1000_characters(text):
    shown = truncate(text)
    assert len(shown) == (len(text) if len(text) <= 1000 else 1012)
    page = html(report(False, [finding(message=text)]), label=text)
    assert f"<title>CorbelWick review · {shown}</title>" in page
    assert f"<p>{shown}</p></article>" in page
    in_markdown = shown.replace("(see JSON)", "\\(see JSON\\)")
    assert f"\nDataset: {in_markdown}\n" in markdown(report(), label=text)


def test_markdown_rule_is_cut_only_after_its_white_space_collapses():
    # 1200 characters that collapse to 799: the rule is shown whole, while the
    # message is cut at 1000 characters before it collapses.
    spaced = "a  " * 400
    text = markdown(report(False, [finding(rule=spaced, message=spaced)]))
    assert f"row 3: {' '.join(['a'] * 400)} — {' '.join(['a'] * 334)}\u2026 \\(see JSON\\)\n" in text
