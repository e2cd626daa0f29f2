"""The HTML report: what a series report keeps of its volumes, what its pages show, and how they are written."""

import base64
import gc
import io
import weakref
from html.parser import HTMLParser

import numpy as np
import pytest
from PIL import Image

from quorvel_tools.report import SeriesReport, series_page, subject_page, write_series_report, write_subject_report
from quorvel_tools.report.pages import wrapped

SETTINGS = {"mode": "2-D slices", "fraction": "6/8", "partially sampled axis": "1", "nsh": "20", "quorvel": "0.1.0"}
DATA_URI = "data:image/png;base64,"


class Page(HTMLParser):
    """A page as its text, its pictures, its links, and the text of each element by id and by class."""

    VOID = {"img", "meta", "br", "hr", "input", "link"}

    def __init__(self, html):
        super().__init__()
        self.images, self.links, self.tags, self._words, self._open, self._texts = [], [], set(), [], [], {}
        self.feed(html)
        self.text = " ".join(self._words)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        if tag == "img":
            self.images.append(attrs["src"])
        if tag == "a":
            self.links.append(attrs["href"])
        if tag not in self.VOID:
            keys = [("id", attrs["id"])] if "id" in attrs else []
            keys += [("class", name) for name in attrs.get("class", "").split()]
            self._open.append((tag, keys, []))

    def handle_endtag(self, tag):
        while self._open:
            opened, keys, words = self._open.pop()
            for key in keys:
                self._texts.setdefault(key, []).append(" ".join(words))
            if opened == tag:
                return

    def handle_data(self, data):
        words = data.split()
        self._words += words
        for _, _, inside in self._open:
            inside += words

    def by_id(self, name):
        (text,) = self._texts[("id", name)]
        return text

    def by_class(self, name):
        return self._texts.get(("class", name), [])


def fed(volumes, phase=False, title="sub-01_dwi"):
    report = SeriesReport(title, SETTINGS, "in.nii.gz", "out.nii.gz", len(volumes), phase=phase)
    for index, (before, after, phase_before, phase_after) in enumerate(volumes):
        report.add_volume(index, before, after, phase_before, phase_after)
    return report


def spread_of_middle(volumes, wrap=False):
    """The largest |after - before| over the three middle slices of the middle volume."""
    before, after, phase_before, phase_after = volumes[len(volumes) // 2]
    difference = wrapped(phase_after - phase_before) if wrap else after - before
    i, j, k = (side // 2 for side in difference.shape)
    return max(np.abs(difference[:, :, k]).max(), np.abs(difference[:, j, :]).max(), np.abs(difference[i]).max())


@pytest.mark.parametrize(
    "volumes, shape, phase, spike, phase_spike, slices",
    [
        pytest.param(1, (12, 10, 6), False, None, None, ["k = 3", "j = 5", "i = 6"], id="3d"),
        pytest.param(1, (12, 10, 1), False, None, None, ["k = 0"], id="2d-padded-shows-its-one-slice"),
        pytest.param(5, (12, 10, 6), False, 3, None, ["k = 3", "j = 5", "i = 6"], id="4d-spike"),
        pytest.param(5, (9, 7, 4), True, 1, 4, ["k = 2", "j = 3", "i = 4"], id="4d-spike-with-phase"),
        pytest.param(1, (9, 7, 4), True, None, None, ["k = 2", "j = 3", "i = 4"], id="3d-with-phase"),
    ],
)
def test_section_shows_settings_slices_ranges_and_largest_change(
    report_series, volumes, shape, phase, spike, phase_spike, slices
):
    made, rms, phase_rms = report_series(volumes, shape, phase, spike, phase_spike)
    page = Page(series_page(fed(made, phase)))

    settings = page.by_class("settings")[0]
    assert settings.startswith("input in.nii.gz output out.nii.gz")
    assert all(f"{label} {text}" in settings for label, text in SETTINGS.items())
    for name in slices:
        assert page.text.count(f"{name} (") == (1 + (volumes > 1)) * (1 + phase)
    assert ("in the three middle slices." in page.text) == (len(slices) == 3)
    # The middle volume's difference, then (4-D) the largest change's, whose every voxel moved by its RMS.
    spreads = [spread_of_middle(made)] + ([rms[spike]] if volumes > 1 else [])
    if phase:
        spreads += [spread_of_middle(made, wrap=True)] + ([phase_rms[phase_spike]] if volumes > 1 else [])
    assert [text.split(":")[0] for text in page.by_class("scale")] == [
        f"after − before, on a symmetric scale of ±{spread:.3g}" for spread in spreads
    ]
    assert ("Phase" in page.text) == phase

    assert page.images and all(source.startswith(DATA_URI) for source in page.images)
    for source in page.images:
        with Image.open(io.BytesIO(base64.b64decode(source.removeprefix(DATA_URI)))) as picture:
            assert picture.format == "PNG" and picture.width > 0
    assert not {"script", "link", "iframe", "object"} & page.tags

    if volumes > 1:
        expected = [(rms, spike)] + ([(phase_rms, phase_spike)] if phase else [])
        assert len(page.by_class("rms")) == len(expected)
        for table, largest, (values, index) in zip(page.by_class("rms"), page.by_class("largest"), expected):
            np.testing.assert_allclose([float(value) for value in table.split()[4::2]], values, rtol=2e-3)
            assert largest.startswith(f"Largest root-mean-square change: volume {index}, {values[index]:.3g};")
    else:
        assert not page.by_class("largest") and "The image" in page.text


def test_report_keeps_no_volume_alive_and_the_same_whatever_the_count(report_series):
    made, _, _ = report_series(3, phase=True, spike=0, phase_spike=2)
    report = SeriesReport("s", {}, "in", "out", 3, phase=True)
    watched = []
    for index, (before, after, phase_before, phase_after) in enumerate(made):
        report.add_volume(index, before, after, phase_before, phase_after)
        watched += [weakref.ref(array) for array in (before, after, phase_before, phase_after)]
    del made, before, after, phase_before, phase_after
    gc.collect()
    assert all(reference() is None for reference in watched)


def test_largest_change_is_the_first_of_equal_ones(report_series):
    made, _, _ = report_series(1)
    before, after, _, _ = made[0]
    report = SeriesReport("s", {}, "in", "out", 3)
    for index in range(3):
        report.add_volume(index, before, after)
    assert "Largest root-mean-square change: volume 0," in Page(report.section_html()).text


@pytest.mark.parametrize(
    "angles, expected",
    [
        pytest.param([0.5, -0.5, 0.0], [0.5, -0.5, 0.0], id="inside-kept"),
        pytest.param([np.pi, -np.pi], [np.pi, np.pi], id="minus-pi-is-pi"),
        pytest.param([2 * np.pi - 0.25, -2 * np.pi + 0.25, np.pi + 1e-9], [-0.25, 0.25, 1e-9 - np.pi], id="one-turn"),
        pytest.param([3 * np.pi, 10 * np.pi + 0.5, -7 * np.pi, 0.1], [np.pi, 0.5, np.pi, 0.1], id="many-turns"),
    ],
)
def test_phase_differences_wrap_into_minus_pi_to_pi(angles, expected):
    np.testing.assert_allclose(wrapped(np.array(angles)), expected, atol=1e-12)


@pytest.mark.parametrize(
    "call, words",
    [
        pytest.param(lambda r, v: r.add_volume(1, v, v), "volume 1 given; the report of 2 volume(s) expects volume 0",
                     id="out-of-order"),
        pytest.param(lambda r, v: r.add_volume(0, v[:, :, 0], v[:, :, 0]), "must be a 3-D volume", id="2d-array"),
        pytest.param(lambda r, v: r.add_volume(0, v[:0], v[:0]), "each axis at least 1 long", id="empty"),
        pytest.param(lambda r, v: r.add_volume(0, v, v[:-1]), "after has shape (3, 4, 5)", id="after-shape"),
        pytest.param(lambda r, v: r.add_volume(0, v, v, v, v), "create it with phase=True", id="phase-not-expected"),
        pytest.param(lambda r, v: r.section_html(), "has 0 of 2 volumes; add them all first", id="section-too-early"),
    ],
)
def test_misuse_is_refused_and_changes_nothing(call, words):
    volume = np.ones((4, 4, 5))
    report = SeriesReport("s", {}, "in", "out", 2)
    with pytest.raises(ValueError) as refused:
        call(report, volume)
    assert words in str(refused.value)
    report.add_volume(0, volume, volume + 1.0)
    report.add_volume(1, volume, volume)
    with pytest.raises(ValueError, match="expects no more volumes"):
        report.add_volume(2, volume, volume)
    assert "Largest root-mean-square change: volume 0, 1;" in Page(report.section_html()).text


def test_phase_report_needs_both_phases():
    volume = np.zeros((4, 4, 2))
    report = SeriesReport("s", {}, "in", "out", 1, phase=True)
    with pytest.raises(ValueError, match="give phase_before and phase_after"):
        report.add_volume(0, volume, volume, phase_before=volume)


def test_subject_page_links_series_and_failures_and_escapes_names(report_series):
    made, _, _ = report_series(2, spike=1)
    sections = [fed(made, title="sub-01_dwi"), fed(made, title="sub-01_<b>T1w</b>")]
    failures = [("sub-01_bold.nii.gz", "cannot read <IN>: truncated"), ("sub-01_&.nii", "correction failed")]
    html = subject_page("01", sections, failures)
    page = Page(html)

    assert "<b>" not in html and "<IN>" not in html
    assert "2 series corrected, 2 failed" in page.text
    assert page.links == ["#series-1", "#series-2", "#failure-1", "#failure-2"]
    assert page.by_id("series-2").startswith("sub-01_<b>T1w</b> input in.nii.gz")
    for number, (name, message) in enumerate(failures, start=1):
        assert page.by_id(f"failure-{number}") == name
        assert f"{name} {message}" in page.by_id("failures")


@pytest.mark.parametrize(
    "write",
    [
        pytest.param(lambda path, report: write_series_report(path, report), id="series"),
        pytest.param(lambda path, report: write_subject_report(path, "01", [report], []), id="subject"),
    ],
)
def test_pages_replace_the_file_whole_or_not_at_all(tmp_path, report_series, write):
    made, _, _ = report_series(2)
    target = tmp_path / "report.html"
    target.write_text("old page")

    unfinished = SeriesReport("s", {}, "in", "out", 2)
    with pytest.raises(ValueError, match="add them all first"):
        write(target, unfinished)
    assert target.read_text() == "old page" and [path.name for path in tmp_path.iterdir()] == ["report.html"]

    write(target, fed(made))
    assert target.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    assert [path.name for path in tmp_path.iterdir()] == ["report.html"]
