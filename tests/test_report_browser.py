"""The HTML report as a person sees it: pages rendered by headless Chromium (Debian's), driven by selenium."""

import pytest

from quorvel_tools.report import SeriesReport, write_series_report, write_subject_report

SETTINGS = {"mode": "2-D slices", "fraction": "6/8", "partially sampled axis": "1", "in-plane axes": "0,1"}


@pytest.mark.parametrize(
    "write",
    [
        pytest.param(lambda path, report: write_series_report(path, report), id="series"),
        pytest.param(
            lambda path, report: write_subject_report(path, "01", [report], [("sub-01_T1w.nii", "unreadable")]),
            id="subject",
        ),
    ],
)
def test_rendered_page_loads_every_picture_and_shows_the_settings(browser, tmp_path, report_series, write):
    from selenium.webdriver.common.by import By

    made, _, _ = report_series(4, phase=True, spike=2, phase_spike=1)
    report = SeriesReport("sub-01_dwi", SETTINGS, "sub-01_dwi.nii.gz", "sub-01_dwi_unring.nii.gz", 4, phase=True)
    for index, volume in enumerate(made):
        report.add_volume(index, *volume)
    page = tmp_path / "report.html"
    write(page, report)

    browser.get(page.as_uri())
    pictures = browser.execute_script(
        "return Array.from(document.images, image => [image.complete, image.naturalWidth]);"
    )
    assert len(pictures) == page.read_text(encoding="utf-8").count("<img ")
    assert all(complete and width > 0 for complete, width in pictures), pictures

    settings = browser.find_element(By.CSS_SELECTOR, "table.settings")
    assert settings.is_displayed()
    shown = settings.text.splitlines()
    assert shown[:2] == ["input sub-01_dwi.nii.gz", "output sub-01_dwi_unring.nii.gz"]
    assert shown[2:] == [f"{label} {text}" for label, text in SETTINGS.items()]


def test_report_of_quorvel_unring_renders_with_its_settings(browser, tmp_path, capfd):
    import nibabel as nib
    import numpy as np
    from selenium.webdriver.common.by import By

    from quorvel_tools.cli import main

    rng = np.random.default_rng(5)
    shape = (12, 10, 4, 3)
    values = (rng.random(shape) + 1.0) * np.exp(1j * rng.uniform(-3.0, 3.0, shape))
    nib.save(nib.Nifti1Image(values.astype(np.complex64), np.eye(4)), tmp_path / "sub-01_dwi.nii.gz")
    page = tmp_path / "report.html"
    arguments = ["unring", tmp_path / "sub-01_dwi.nii.gz", tmp_path / "out.nii.gz", "--pf", "6/8", "--pe-axis", "j"]
    assert main([str(argument) for argument in arguments + ["--report", page]]) == 0, capfd.readouterr().err

    browser.get(page.as_uri())
    pictures = browser.execute_script("return Array.from(document.images, image => [image.complete, image.naturalWidth]);")
    assert pictures and all(complete and width > 0 for complete, width in pictures), pictures
    shown = browser.find_element(By.CSS_SELECTOR, "table.settings").text.splitlines()
    assert shown[:2] == ["input sub-01_dwi.nii.gz", "output out.nii.gz"]
    assert {"mode 2d (slice by slice)", "partial Fourier 6/8", "partially sampled axis 1", "nsh 20"} <= set(shown)
    assert browser.find_element(By.CSS_SELECTOR, "div.phase h3").text == "Phase"
