"""Makes docs/report.png, the README's picture of a report: a small phantom series, corrected and reported,
then the top of its page as headless Chromium shows it.

    .venv/bin/python docs/report_screenshot.py [--out docs/report.png] [--chromium /usr/bin/chromium]
"""

import argparse
import subprocess
import tempfile
from pathlib import Path

import numpy as np

import quorvel
from quorvel_tools import __version__
from quorvel_tools.phantom import phantom_volume, ringing_phantom
from quorvel_tools.report import SeriesReport, write_series_report
from quorvel_tools.unring_nifti import descriptor_1_hidden

SIDE = 64
SLICES = 24
VOLUMES = 16
SPIKE = 11
WINDOW = (1000, 1560)


def reported_series():
    rng = np.random.default_rng(7)
    acquired, _ = ringing_phantom(SIDE)
    settings = {
        "mode": "2-D slices",
        "fraction": "1 (full Fourier, from sub-01_dwi.json)",
        "partially sampled axis": "—",
        "in-plane axes": "0,1",
        "minW, maxW, nsh": "1, 3, 20",
        "quorvel version": __version__,
    }
    report = SeriesReport("sub-01_dwi", settings, "sub-01_dwi.nii.gz", "sub-01_dwi_unring.nii.gz", VOLUMES)
    for index in range(VOLUMES):
        block = phantom_volume(acquired, SLICES, 0.06 if index == SPIKE else 0.01, rng)[None]
        before = block[0].transpose(2, 1, 0).copy()
        with descriptor_1_hidden(True):
            after, _ = quorvel.unring(block, pfv=1.0)
        report.add_volume(index, before, after[0].transpose(2, 1, 0))
    return report


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "report.png")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        page = Path(folder) / "report.html"
        write_series_report(page, reported_series())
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
