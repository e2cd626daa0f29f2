"""Makes docs/_static/report.png, the picture of a report that the user guide shows: a small phantom series,
corrected and reported, then the top of its page as headless Chromium shows it.

    .venv/bin/python docs/report_screenshot.py [--out docs/_static/report.png] [--chromium /usr/bin/chromium]
"""

import argparse
import json
import subprocess
import tempfile
from pathlib import Path

import nibabel as nib
import numpy as np

from quorvel_tools.cli import main as quorvel
from quorvel_tools.phantom import phantom_volume, ringing_phantom

SIDE = 64
SLICES = 24
VOLUMES = 16
SPIKE = 11
WINDOW = (1000, 1560)


def write_report(folder):
    """A phantom series with a spike in one volume, corrected by quorvel unring with --report; the page."""
    rng = np.random.default_rng(7)
    acquired, _ = ringing_phantom(SIDE)
    volumes = [phantom_volume(acquired, SLICES, 0.06 if index == SPIKE else 0.01, rng) for index in range(VOLUMES)]
    # phantom_volume gives (slices, y, x); stored as (i, j, k, volumes) = (x, y, slices, volumes).
    series = np.stack(volumes, axis=-1).transpose(2, 1, 0, 3).astype(np.float32)
    source = folder / "sub-01_dwi.nii.gz"
    nib.save(nib.Nifti1Image(series, np.diag([2.0, 2.0, 2.0, 1.0])), source)
    (folder / "sub-01_dwi.json").write_text(json.dumps({"PartialFourier": 1, "PhaseEncodingDirection": "j"}))
    page = folder / "report.html"
    status = quorvel(["unring", str(source), str(folder / "sub-01_dwi_unring.nii.gz"), "--report", str(page)])
    if status != 0:
        raise SystemExit(f"quorvel unring failed with status {status}")
    return page


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "_static" / "report.png")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        page = write_report(Path(folder))
        subprocess.run(
            [
                arguments.chromium,
                "--headless=new",
                "--no-sandbox",
                "--disable-gpu",
                "--hide-scrollbars",
                f"--window-size={WINDOW[0]},{WINDOW[1]}",
                f"--screenshot={arguments.out.resolve()}",
                page.as_uri(),
            ],
            check=True,
            capture_output=True,
        )
    print(f"{arguments.out}: {arguments.out.stat().st_size // 1024} KB")


if __name__ == "__main__":
    main()
