import json

import nibabel as nib

from quorvel_tools.cli import main


def test_demo_writes_its_files_and_reduces_ringing(tmp_path, capfd):
    folder = tmp_path / "demo"
    assert main(["demo", "--out", str(folder)]) == 0
    out, err = capfd.readouterr()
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
