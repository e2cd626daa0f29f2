"""The documentation site: it builds with warnings as errors, its pages render in headless Chromium with their
pictures, every internal link leads somewhere, the command reference lists every option of the parser, and the
benchmarks write only their own sections of the performance page."""

import argparse
import re
import runpy
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

from quorvel_tools.cli.parser import build_parser

SOURCE = Path(__file__).resolve().parent.parent


class Links(HTMLParser):
    """The link targets (href and src) and the anchors (id) of one HTML page."""

    def __init__(self):
        super().__init__()
        self.targets, self.anchors = [], set()

    def handle_starttag(self, tag, attributes):
        for name, value in attributes:
            if name in ("href", "src") and value:
                self.targets.append(value)
            elif name == "id" and value:
                self.anchors.add(value)


def parsed(page):
    links = Links()
    links.feed(page.read_text(encoding="utf-8"))
    return links


def broken_links(site):
    """Every link between the site's pages that leads to no file, or to no anchor of its page: (page, target)."""
    pages = {page: parsed(page) for page in site.rglob("*.html")}
    broken = []
    for page, links in pages.items():
        for target in links.targets:
            parts = urlsplit(target)
            if parts.scheme or parts.netloc:
                continue  # another site, a data: picture, mailto:
            path = (page.parent / unquote(parts.path)).resolve() if parts.path else page
            if path.is_dir():
                path = path / "index.html"
            if not path.is_file():
                broken.append((page.relative_to(site).as_posix(), target))
            elif parts.fragment and path.suffix == ".html":
                anchors = (pages.get(path) or parsed(path)).anchors
                if unquote(parts.fragment) not in anchors:
                    broken.append((page.relative_to(site).as_posix(), target))
    return broken


@pytest.mark.parametrize(
    "body, expected",
    [
        pytest.param('<a href="other.html#part">ok</a>', [], id="page and anchor that exist"),
        pytest.param('<a href="#top">ok</a><img src="pictures/">', [], id="own anchor, folder index"),
        pytest.param('<a href="https://example.org/none.html">ok</a>', [], id="another site is not followed"),
        pytest.param('<a href="gone.html">x</a>', [("index.html", "gone.html")], id="missing page"),
        pytest.param('<a href="other.html#gone">x</a>', [("index.html", "other.html#gone")], id="missing anchor"),
        pytest.param('<img src="pictures/a.png">', [("index.html", "pictures/a.png")], id="missing picture"),
    ],
)
def test_link_check_finds_what_leads_nowhere(tmp_path, body, expected):
    (tmp_path / "pictures").mkdir()
    (tmp_path / "pictures" / "index.html").write_text("<p>pictures</p>")
    (tmp_path / "other.html").write_text('<h1 id="part">other</h1>')
    (tmp_path / "index.html").write_text(f'<h1 id="top">index</h1>{body}')
    assert broken_links(tmp_path) == expected


def test_every_internal_link_of_the_site_leads_somewhere(docs_site):
    assert broken_links(docs_site) == []


@pytest.mark.parametrize(
    "page, heading, least_pictures",
    [
        pytest.param("index.html", "quorvel", 1, id="front page"),
        pytest.param("auto_examples/plot_01_basic_correction.html", "The basic correction", 1, id="gallery page"),
        pytest.param("method.html", "How it works", 2, id="pictures of the plot directive"),
    ],
)
def test_page_renders_with_its_pictures_and_no_console_errors(browser, docs_site, page, heading, least_pictures):
    from selenium.webdriver.common.by import By

    browser.get_log("browser")  # what earlier pages left
    browser.get((docs_site / page).as_uri())
    assert browser.find_element(By.TAG_NAME, "h1").text.rstrip("#¶ ") == heading
    assert browser.execute_script("return document.styleSheets.length;") > 0
    pictures = browser.execute_script(
        "return Array.from(document.querySelectorAll('article img'), i => [i.src, i.complete, i.naturalWidth]);"
    )
    assert len(pictures) >= least_pictures, pictures
    assert all(complete and width > 0 for _, complete, width in pictures), pictures
    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == []


def option_strings(parser):
    """Every option string of parser and of its subcommands' parsers."""
    found = set()
    for action in parser._actions:
        found.update(action.option_strings)
        if isinstance(action, argparse._SubParsersAction):
            for subparser in action.choices.values():
                found |= option_strings(subparser)
    return found


def test_command_reference_lists_every_option_of_the_parser(docs_site):
    text = re.sub(r"<[^>]+>", " ", (docs_site / "reference" / "cli.html").read_text(encoding="utf-8"))
    text = text.replace("&#8212;", "—").replace("&#8211;", "–")
    missing = sorted(option for option in option_strings(build_parser()) if option not in text)
    assert missing == []


@pytest.fixture
def replace_section():
    """bench/page.py's replace_section: the benchmarks are scripts, not a package."""
    return runpy.run_path(str(SOURCE / "bench" / "page.py"))["replace_section"]


PERFORMANCE = """# Performance

Intro.

<!-- bench:module -->

| old | table |

<!-- /bench:module -->

Between.

<!-- bench:bids -->
kept
<!-- /bench:bids -->
"""


def test_benchmark_replaces_only_its_own_section(tmp_path, replace_section):
    page = tmp_path / "performance.md"
    page.write_text(PERFORMANCE)
    replace_section(page, "module", "| new | table |\n| 1 | 2 |\n")
    expected = PERFORMANCE.replace("| old | table |", "| new | table |\n| 1 | 2 |")
    assert page.read_text() == expected
    replace_section(page, "module", "| new | table |\n| 1 | 2 |")
    assert page.read_text() == expected


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("# Performance\n", id="no markers"),
        pytest.param("<!-- bench:module -->\nunclosed\n", id="no closing marker"),
    ],
)
def test_benchmark_refuses_a_page_without_its_section(tmp_path, replace_section, text):
    page = tmp_path / "performance.md"
    page.write_text(text)
    with pytest.raises(ValueError, match="has no section module"):
        replace_section(page, "module", "| table |")
    assert page.read_text() == text
