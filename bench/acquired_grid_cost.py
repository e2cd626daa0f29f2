"""What finding the acquired grid adds to `quorvel unring` on a diffusion-like series.

    python bench/acquired_grid_cost.py [--volumes 64] [--runs 3] [--quick]

Builds the 96x96x60 float32 .nii.gz series of bench/cli_streaming.py (a native phantom with noise, 6/8 partial
Fourier along j from its sidecar, which gives no acquired matrix, so the data are measured), and times:

- the measurement alone: the grid measured from the first volumes as the command measures it, less the time
  reading and checking those volumes takes anyway;
- `quorvel unring` on the whole series with --acquired-matrix auto (the default) and none, in a child process:
  wall time (median of the runs) and peak resident memory.

Prints a Markdown table and the target: the measurement at most 5% of the run with none. --quick builds 8 volumes
and runs once, to check the script.
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cli_streaming import LAUNCHER, make_series

from quorvel_tools.pipeline import prepare
from quorvel_tools.pipeline.acquired_grid import measure_grid
from quorvel_tools.pipeline.reader import SeriesReader
from quorvel_tools.metadata import Metadata
from quorvel_tools.settings import Request, resolve

LIMIT = 0.05


def measurement_seconds(source):
    """Seconds the grid's measurement takes beyond reading the volumes it measures, how many it read, and the grid."""
    reader = SeriesReader(source)
    settings, _ = resolve(Request(), Metadata.of_image(source))
    layout = prepare(reader, settings)
    taken = []

    def counted():
        for volume in reader.volumes():
            taken.append(volume.index)
            yield volume

    start = time.perf_counter()
    grid, _ = measure_grid(settings, layout, counted())
    measured = time.perf_counter() - start
    start = time.perf_counter()
    for _ in zip(range(len(taken)), SeriesReader(source).volumes()):
        pass
    return measured - (time.perf_counter() - start), len(taken), grid


def run_command(source, output, acquired_matrix):
    """Wall seconds and peak resident MB of one `quorvel unring` run in a child process."""
    command = [
        str(Path(sys.executable).parent / "quorvel"), "unring", str(source), str(output), "--force",
        "--acquired-matrix", acquired_matrix,
    ]
    done = subprocess.run([sys.executable, "-S", "-c", LAUNCHER, *command], capture_output=True, text=True)
    seconds, kib, status = done.stdout.split()
    if done.returncode != 0 or status != "0":
        raise RuntimeError(f"{' '.join(command)} failed: {done.stderr}")
    return float(seconds), int(kib) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--volumes", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3, help="runs per row; the median is shown")
    parser.add_argument("--quick", action="store_true", help="8 volumes, one run")
    arguments = parser.parse_args()
    volumes, runs = (8, 1) if arguments.quick else (arguments.volumes, arguments.runs)

    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        source = make_series(folder, volumes)[".nii.gz"]
        measured = [measurement_seconds(source) for _ in range(max(runs, 3))]
        seconds = statistics.median(result[0] for result in measured)
        _, count, grid = measured[0]
        rows = {}
        for asked in ("none", "auto"):
            results = [run_command(source, folder / "out.nii.gz", asked) for _ in range(runs)]
            rows[asked] = (statistics.median(wall for wall, _ in results), max(peak for _, peak in results))

    share = seconds / rows["none"][0]
    print(f"96x96x60x{volumes} float32 .nii.gz; grid found: {grid.labels()['acquired grid']}; "
          f"{count} volume(s) measured")
    print("| run | wall s | peak MB |")
    print("|---|---:|---:|")
    for asked, (wall, peak) in rows.items():
        print(f"| `quorvel unring --acquired-matrix {asked}` | {wall:.2f} | {peak:.0f} |")
    print(f"| the measurement alone | {seconds:.3f} | |")
    print(f"\nThe measurement takes {100 * share:.1f}% of the run with none (target ≤ {100 * LIMIT:.0f}% "
          f"{'✓' if share <= LIMIT else '✗'}); auto took {rows['auto'][0] - rows['none'][0]:+.2f} s and "
          f"{rows['auto'][1] - rows['none'][1]:+.0f} MB against none.")


if __name__ == "__main__":
    main()
