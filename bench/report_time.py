"""Times the HTML report of a 4-D series against the correction it reports on.

    python bench/report_time.py [--volumes 64] [--shape 96,96,60] [--phase] [--quick]

A phantom series (the demo's ellipses through every slice, with noise, one volume much noisier) is corrected
volume by volume with quorvel.unring (full Fourier, the worker count the module picks), as the streaming
command does; each volume is fed to a SeriesReport right after its correction, and the page is written at the
end. Feeding and writing (the first import of matplotlib included) are timed apart from the correction.
Target: the report takes at most 20% of the correction's time. --quick runs 8 volumes, to check the script.
"""

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np

import quorvel
from quorvel_tools import __version__
from quorvel_tools.io.quiet import descriptor_1_hidden
from quorvel_tools.phantom import phantom_volume, ringing_phantom
from quorvel_tools.report import SeriesReport, write_series_report

TARGET = 0.20


def phase_volume(shape, rng):
    slices, rows, columns = shape
    y, x = np.meshgrid(np.linspace(-1, 1, rows), np.linspace(-1, 1, columns), indexing="ij")
    smooth = 2.5 * np.sin(1.5 * x + y)
    return np.clip(smooth[None] + 0.05 * rng.standard_normal(shape), -3.1, 3.1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--volumes", type=int, default=64)
    parser.add_argument("--shape", default="96,96,60", help="i,j,k of each volume (default 96,96,60)")
    parser.add_argument("--phase", action="store_true", help="complex data: correct and report the phase too")
    parser.add_argument("--quick", action="store_true", help="8 volumes, to check the script")
    parser.add_argument("--keep", type=Path, help="write the page here instead of a temporary folder")
    arguments = parser.parse_args()
    volumes = 8 if arguments.quick else arguments.volumes
    ni, nj, nk = (int(side) for side in arguments.shape.split(","))
    if ni != nj:
        parser.error("--shape: the phantom's slices are square, so i and j must be equal")

    rng = np.random.default_rng(13)
    acquired, _ = ringing_phantom(ni)
    spike = volumes * 5 // 8
    settings = {"mode": "2-D slices", "fraction": "1 (full Fourier)", "in-plane axes": "0,1", "minW": "1",
                "maxW": "3", "nsh": "20", "quorvel version": __version__}
    report = SeriesReport("bench", settings, "bench.nii.gz", "bench_unring.nii.gz", volumes, phase=arguments.phase)

    correcting = feeding = 0.0
    for index in range(volumes):
        # (volumes, slices, y, x) as the correction takes it; the report takes (i, j, k) = (x, y, slice).
        block = phantom_volume(acquired, nk, 0.08 if index == spike else 0.01, rng)[None]
        phase = phase_volume(block.shape[1:], rng)[None] if arguments.phase else None
        before = block[0].transpose(2, 1, 0).copy()
        phase_before = phase[0].transpose(2, 1, 0).copy() if arguments.phase else None
        start = time.perf_counter()
        with descriptor_1_hidden(True):
            if arguments.phase:
                after, phase_after = quorvel.unring(block, phase, pfv=1.0, phase_flag=True)
            else:
                after, phase_after = quorvel.unring(block, pfv=1.0)
        correcting += time.perf_counter() - start

        start = time.perf_counter()
        report.add_volume(
            index,
            before,
            after[0].transpose(2, 1, 0),
            phase_before,
            phase_after[0].transpose(2, 1, 0) if arguments.phase else None,
        )
        feeding += time.perf_counter() - start

    with tempfile.TemporaryDirectory() as folder:
        page = arguments.keep or Path(folder) / "report.html"
        start = time.perf_counter()
        write_series_report(page, report)
        writing = time.perf_counter() - start
        size = page.stat().st_size

    share = (feeding + writing) / correcting
    print(f"{volumes} volumes of {ni}x{nj}x{nk}{' with phase' if arguments.phase else ''}, full Fourier")
    print(f"correction      {correcting:8.3f} s")
    print(f"feeding report  {feeding:8.3f} s")
    print(f"writing report  {writing:8.3f} s  ({size / 1e6:.2f} MB page)")
    print(f"report / correction: {100 * share:.1f}% (target ≤ {100 * TARGET:.0f}%) {'✓' if share <= TARGET else '✗'}")


if __name__ == "__main__":
    main()
