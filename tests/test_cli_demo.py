import contextlib
import io
import json

import nibabel as nib
import pytest

from quorvel_tools.cli import main


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """One run of quorvel demo: its folder, and what it printed to standard output and standard error."""
    folder = tmp_path_factory.mktemp("demo") / "demo"
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = main(["demo", "--out", str(folder)])
    assert code == 0, err.getvalue()
    return folder, out.getvalue(), err.getvalue()


def test_demo_writes_its_files_and_reduces_ringing(demo):
    folder, out, err = demo
    assert err == ""

    rows = {line[:14].strip(): [float(value) for value in line[14:].split()] for line in out.splitlines()[2:6]}
    assert list(rows) == ["full Fourier", "7/8", "6/8", "5/8"]
    for label, (rms_before, rms_after, ringing_before, ringing_after) in rows.items():
        assert ringing_after < ringing_before, label

    for stem, fraction in (("full-fourier", 1.0), ("pf-7of8", 0.875), ("pf-6of8", 0.75), ("pf-5of8", 0.625)):
        assert json.loads((folder / f"{stem}.json").read_text())["PartialFourier"] == fraction
        assert nib.load(folder / f"{stem}_unring.nii.gz").shape == (96, 96, 1)
        assert (folder / f"{stem}_preview.png").stat().st_size > 0
    assert (folder / "truth.nii.gz").exists()


def test_demo_shows_the_3d_mode_removing_the_ringing_that_slice_by_slice_leaves(demo):
    folder, out, _ = demo
    lines = out.splitlines()
    start = lines.index("correction         RMS error   ringing") + 1
    rows = {line[:16].strip(): [float(value) for value in line[16:].split()] for line in lines[start : start + 3]}
    assert list(rows) == ["none", "slice by slice", "3-D"]
    assert rows["3-D"][1] <= 0.6 * rows["slice by slice"][1] < rows["none"][1]
    assert rows["3-D"][0] <= rows["slice by slice"][0]
    for name in ("3d-acquisition_unring-2d.nii.gz", "3d-acquisition_unring-3d.nii.gz", "3d-errors.png",
                 "3d-acquisition_3d.html"):
        assert (folder / name).stat().st_size > 0, name
