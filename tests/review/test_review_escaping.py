"""Escaping of every input text in both review formats.

The exact escapes come first. Then a table of hostile texts is put into
every place a document or the caller can put text, and each page is read
back by an independent parser (markdown-it for CommonMark with the GFM table
and strikethrough rules, the standard library's HTML parser for the page):
the hostile page must have exactly the structure of the same page with a
plain word in those places, and must show each hostile text as text.
"""
import html.parser
import json

import cmarkgfm
import pytest
from markdown_it import MarkdownIt

import _corbelwick as cw
from review_documents import FINGERPRINT_DIGEST, evidence, finding, html as render_html, \
    markdown as render_markdown, markdown_shows, neutral_bidi, pretty_ascii, report

# ---- exact escapes -----------------------------------------------------------------

ESCAPES = [
    # (id, text, Markdown, HTML)
    ("white-space-runs", "  a\tb\n\nc  ", "a b c", "  a\tb\n\nc  "),
    ("unicode-white-space", "a\u2028b\u00a0c\u3000d\u0085e\u200bf", "a b c d e\u200bf",
     "a\u2028b\u00a0c\u3000d\u0085e\u200bf"),
    ("apostrophe", "it's", "it&\\#x27;s", "it&#x27;s"),
    ("html-specials", '& "word" <>', "&amp; &quot;word&quot; &lt;&gt;", "&amp; &quot;word&quot; &lt;&gt;"),
    ("markdown-specials", "!#()*+>[\\]_`{|}~", "\\!\\#\\(\\)\\*\\+&gt;\\[\\\\\\]\\_\\`\\{\\|\\}\\~",
     "!#()*+&gt;[\\]_`{|}~"),
    ("left-alone", "-.&;<0=:$^%", "-.&amp;;&lt;0=:$^%", "-.&amp;;&lt;0=:$^%"),
    ("link", "[link](https://x.example)", "\\[link\\]\\(https\\://x.example\\)", "[link](https://x.example)"),
    # GitHub's autolinks: a backslash where the source is matched, a word
    # joiner before the @ of an address, which is matched after escapes.
    ("autolinks", "see https://x.example, www.x.example, WWW.X.EXAMPLE or ana@x.example",
     "see https\\://x.example, www\\.x.example, WWW\\.X.EXAMPLE or ana\u2060@x.example",
     "see https://x.example, www.x.example, WWW.X.EXAMPLE or ana@x.example"),
    # A list marker is escaped only where a value starts a line or an item.
    ("list-marker-in-line", "1. id - x", "1. id - x", "1. id - x"),
    ("script", "<script>alert('x')</script>", "&lt;script&gt;alert\\(&\\#x27;x&\\#x27;\\)&lt;/script&gt;",
     "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;"),
    ("line-break-injection", "x\r\n# heading\n- item", "x \\# heading - item", "x\r\n# heading\n- item"),
    ("entity-text", "&#x27;", "&amp;\\#x27;", "&amp;#x27;"),
    ("right-to-left", "\u202egnp.exe \u05e9\u05dc\u05d5\u05dd", "&lt;U\\+202E&gt;gnp.exe \u05e9\u05dc\u05d5\u05dd",
     "&lt;U+202E&gt;gnp.exe \u05e9\u05dc\u05d5\u05dd"),
    # Every embedding, override and isolate control is shown as its code
    # point; the marks (U+200E, U+200F, U+061C) act as one strong character
    # each, reorder nothing beyond it, and stay.
    ("bidi-controls", "a\u202ab\u202bc\u202cd\u202de\u202ef\u2066g\u2067h\u2068i\u2069j\u200ek\u200fl\u061c",
     "a&lt;U\\+202A&gt;b&lt;U\\+202B&gt;c&lt;U\\+202C&gt;d&lt;U\\+202D&gt;e&lt;U\\+202E&gt;f&lt;U\\+2066&gt;g"
     "&lt;U\\+2067&gt;h&lt;U\\+2068&gt;i&lt;U\\+2069&gt;j\u200ek\u200fl\u061c",
     "a&lt;U+202A&gt;b&lt;U+202B&gt;c&lt;U+202C&gt;d&lt;U+202D&gt;e&lt;U+202E&gt;f&lt;U+2066&gt;g"
     "&lt;U+2067&gt;h&lt;U+2068&gt;i&lt;U+2069&gt;j\u200ek\u200fl\u061c"),
    ("only-white-space", " \n\t ", "", " \n\t "),
]


@pytest.mark.parametrize("text,md,page", [c[1:] for c in ESCAPES], ids=[c[0] for c in ESCAPES])
def test_label_escapes(text, md, page):
    assert f"\n\nDataset: {md}\n\n**Passed**" in render_markdown(report(), label=text)
    rendered = render_html(report(), label=text)
    assert f"<title>CorbelWick review · {page}</title>" in rendered
    assert f'</h1><p>The declared contract passed on this dataset.</p><p class="muted">{page}</p><nav' in rendered


def test_markdown_escapes_counts_and_fingerprint_version():
    # A report that this system did not make may hold any text in the counts
    # and the fingerprint version; none of it may start a line, a link or HTML.
    rep = report(False, violation_count="3\n\n# Owned [x](https://evil.example)", rows="<b>5</b>")
    ev = evidence(version="v2\n<img src=x onerror=alert(1)>", digest=[0, 255])
    text = render_markdown(rep, ev)
    assert ("\n\n**Contract violations** · 3 \\# Owned \\[x\\]\\(https\\://evil.example\\) violations · "
            "&lt;b&gt;5&lt;/b&gt; rows\n\n") in text
    assert "\nDataset fingerprint: cw-fp-v2 &lt;img src=x onerror=alert\\(1\\)&gt;:00ff\n\n" in text


def test_resource_names_in_the_page_are_escaped():
    rep = report(resources={"<b>max_rows</b>": "<i>1</i>"}, metrics={"a&b": 1})
    page = render_html(rep)
    assert "<dt>&lt;b&gt;max rows&lt;/b&gt;</dt><dd><code>&lt;i&gt;1&lt;/i&gt;</code></dd>" in page
    assert "<dt>a&amp;b</dt><dd><code>1</code></dd>" in page


# ---- hostile texts everywhere, read back by independent parsers ---------------------

PLAIN = "SLOTVALUE"

# No leading or trailing white space (the Markdown trims it, the table above
# shows how) and short enough that no value is cut.
HOSTILE = [
    ("script", '<script>alert("x")</script>'),
    ("img-onerror", "<img src=x onerror=alert(1)>"),
    ("attribute-breakout", "\" onmouseover=\"alert(1)\" x='"),
    ("html-comment", "<!-- hidden --> shown"),
    ("html-block", "</p><div>block</div><p>"),
    ("entities", "&lt;b&gt; &amp; &#x27; &#60; &copy"),
    ("markdown-link", "[click](https://evil.example/a_b)"),
    ("markdown-image", "![x](https://evil.example/p.png)"),
    ("autolink", "<https://evil.example>"),
    ("reference-definition", "[x]: https://evil.example"),
    ("line-break-injection", "ok\n\n# Injected heading\n- item\n|a|b|\n|-|-|"),
    ("unicode-line-breaks", "a\r\nb\u2028c\u2029d\u0085e\x0bf\x0cg"),
    ("hard-break", "two spaces  \nnext\\\nline"),
    ("emphasis-code-table", "*bold* __strong__ `code` | cell | ~~gone~~ \\ end"),
    ("backslashes", "\\\\*not bold\\*\\"),
    ("quotes", "it's \"quoted\" and 'single'"),
    ("right-to-left", "\u202egnp.exe \u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627\u202c"),
    ("long-name", "column_" + "x" * 300 + "_end"),
    ("javascript-url", "javascript:alert(1)"),
    ("emoji-and-controls", "\U0001F600\x07\x1b[31m"),
    # Block structure at the start of a list item (a finding's column, a
    # never-asked column) and GitHub's autolinks anywhere.
    ("ordered-marker", "1. id"),
    ("ordered-marker-alone", "7."),
    ("ordered-marker-nine-digits", "123456789. n"),
    ("ordered-marker-paren", "3) z"),
    ("bullet-markers", "- x"),
    ("bullet-plus", "+ y"),
    ("bullet-star", "* w"),
    ("bullet-alone", "-"),
    ("thematic-break", "- - -"),
    ("task-item", "[ ] todo"),
    ("bare-url", "see https://evil.example/a?b=c"),
    ("ftp-url", "ftp://evil.example/f"),
    ("www", "www.evil.example"),
    ("www-in-parens", "(www.evil.example)"),
    ("email", "ana.b+c@evil.example"),
    ("mailto", "mailto:ana@evil.example"),
    ("xmpp", "xmpp:ana@evil.example/home"),
    ("isolates", "\u2067\u05d0\u2069 \u2066x\u2069 \u2068y\u2069 \u202ax\u202c \u202bx\u202c \u202dx\u202c"),
]


def documents(value):
    """Report, evidence and contract with `value` in every place for text."""
    rep = report(False, [finding(value, value, value, value)], violation_count=value, rows=value,
                 contract_source_digest=value, schema_digest=value, compiled_plan_digest=value,
                 resources={"max_samples": value}, metrics={"peak_memory_bytes": value},
                 evaluated_columns=[0], evaluated_indices=[0], truncated=True)
    ev = evidence(version=value, digest=FINGERPRINT_DIGEST, engine_version=value)
    contract = {"columns": {value: {"type": value}}}
    return rep, ev, contract


def markdown_blocks(text):
    """Block structure of a Markdown text, and the text each inline shows."""
    parser = MarkdownIt("commonmark").enable(["table", "strikethrough"])
    blocks = []
    for token in parser.parse(text):
        if token.type == "inline":
            kinds = [c.type for c in token.children]
            shown = "".join(c.content for c in token.children if c.type == "text")
            blocks.append(("inline", tuple(kinds), shown))
        else:
            blocks.append((token.type, token.tag))
    return blocks


class PageReader(html.parser.HTMLParser):
    """Elements with their attributes, text runs, and the text of <pre>."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements, self.texts, self.pre = [], [], []
        self._in_pre = False

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, tuple(attrs)))
        self._in_pre = tag == "pre"

    def handle_endtag(self, tag):
        self.elements.append(("/" + tag, ()))
        self._in_pre = False

    def handle_data(self, data):
        (self.pre if self._in_pre else self.texts).append(data)

    def handle_comment(self, data):
        self.elements.append(("!--", (data,)))

    def unknown_decl(self, data):
        self.elements.append(("!", (data,)))


def read_page(text):
    reader = PageReader()
    reader.feed(text)
    reader.close()
    return reader


def render_both(value):
    rep, ev, contract = documents(value)
    md = cw.review_markdown_json(json.dumps(rep), json.dumps(ev), value, [value])
    page = cw.review_html_json(json.dumps(rep), json.dumps(ev), json.dumps(contract), value, [value])
    return md, page


@pytest.mark.parametrize("value", [v for _, v in HOSTILE], ids=[k for k, _ in HOSTILE])
def test_hostile_text_stays_text_in_markdown(value):
    plain, _ = render_both(PLAIN)
    hostile, _ = render_both(value)
    # Every white space run became one space: the summary keeps its lines.
    assert hostile.count("\n") == plain.count("\n")
    # A renderer shows the text itself, with an apostrophe as the literal
    # &#x27; (its escaped number sign keeps the entity from decoding).
    shown = markdown_shows(value)
    expected = [b if b[0] != "inline" else (b[0], b[1], b[2].replace(PLAIN, shown)) for b in markdown_blocks(plain)]
    assert markdown_blocks(hostile) == expected


@pytest.mark.parametrize("value", [v for _, v in HOSTILE], ids=[k for k, _ in HOSTILE])
def test_hostile_text_stays_text_in_html(value):
    _, plain = render_both(PLAIN)
    _, hostile = render_both(value)
    plain_page, hostile_page = read_page(plain), read_page(hostile)
    # No element, attribute or comment more or less than on the plain page.
    assert hostile_page.elements == plain_page.elements
    assert hostile_page.texts == [t.replace(PLAIN, neutral_bidi(value)) for t in plain_page.texts]
    # The contract block shows the pretty ASCII JSON of the hostile member.
    assert "".join(hostile_page.pre) == pretty_ascii({value: {"type": value}})


GFM_EXTENSIONS = ["autolink", "table", "strikethrough", "tagfilter", "tasklist"]


def gfm_page(text):
    """The summary as GitHub renders it (cmark-gfm with its extensions)."""
    return read_page(cmarkgfm.markdown_to_html_with_extensions(text, extensions=GFM_EXTENSIONS))


@pytest.mark.parametrize("value", [v for _, v in HOSTILE], ids=[k for k, _ in HOSTILE])
def test_hostile_text_stays_text_in_github_markdown(value):
    plain, _ = render_both(PLAIN)
    hostile, _ = render_both(value)
    plain_page, hostile_page = gfm_page(plain), gfm_page(hostile)
    # No link, no nested list, no element more or less than with a plain
    # word, and every value shown as it was (list markers included).
    assert "a" not in [tag for tag, _ in hostile_page.elements]
    assert hostile_page.elements == plain_page.elements
    assert "".join(hostile_page.texts) == "".join(plain_page.texts).replace(PLAIN, markdown_shows(value))


@pytest.mark.parametrize("value,escaped", [
    ("1. id", "1\\. id"),
    ("7.", "7\\."),
    ("123456789. n", "123456789\\. n"),
    ("- x", "\\- x"),
    ("-", "\\-"),
    ("- - -", "\\- - -"),
    # Not a list marker: left as it is.
    ("1234567890. n", "1234567890. n"),
    ("1.5", "1.5"),
    ("-5", "-5"),
    ("x - y", "x - y"),
    ("1.x", "1.x"),
])
def test_a_leading_list_marker_is_escaped_where_a_value_starts_an_item(value, escaped):
    rep = report(False, [finding(column=value)], evaluated_columns=[0], evaluated_indices=[0])
    text = render_markdown(rep, label=value, column_names=[value])
    assert f"\n- {escaped}, row 3: not\\_null — Null value is not allowed\n" in text
    assert f"\n- {escaped}: 0 values evaluated\n" in text
    # Inside a line the same text needs nothing.
    assert f"\nDataset: {value}\n" in text


def test_the_oracles_see_an_injection():
    # The comparison above would notice a value that got through unescaped.
    plain = read_page("<p>SLOTVALUE</p>")
    assert read_page("<p><b>x</b></p>").elements != plain.elements
    md_plain = markdown_blocks("Dataset: SLOTVALUE\n")
    assert markdown_blocks("Dataset: [x](https://e.example)\n") != md_plain
    assert markdown_blocks("Dataset: a\n# b\n") != md_plain
