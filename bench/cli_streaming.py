"""Wall time and peak memory of `quorvel unring` on a diffusion-like series, against the module itself.

    python bench/cli_streaming.py [--volumes 16 64] [--runs 3] [--folder DIR]

Builds 96x96x60 float32 series of each length, as .nii.gz and .nii, with a sidecar giving 6/8 partial Fourier
along j, runs `quorvel unring` on each in a child process (peak resident memory from wait4), and times, on the
same data, the module alone (one call per volume, the data already in memory as float64) and nibabel alone
reading the file and writing it again. Prints a Markdown table and the targets: peak memory for the longest
series within 10% of that for the shortest and under 200 MB; on .nii.gz, wall time at most 1.3 times the
module's time plus nibabel's.
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import nibabel as nib
import numpy as np

import quorvel
from quorvel_tools.io.quiet import descriptor_1_hidden
from quorvel_tools.phantom import ringing_phantom

SHAPE = (96, 96, 60)
SIDECAR = {"PartialFourier": 0.75, "PhaseEncodingDirection": "j"}
SUFFIXES = (".nii.gz", ".nii")


def make_series(folder, volumes):
    """A phantom slice with noise, repeated over slices and volumes with changing contrast, as stored."""
    acquired, _ = ringing_phantom(SHAPE[0], sampled_fraction=0.75)
    rng = np.random.default_rng(volumes)
    data = np.empty(SHAPE + (volumes,), dtype=np.float32)
    for v in range(volumes):
        weight = 1.0 if v == 0 else 0.3 + 0.2 * rng.random()
        noise = rng.normal(0.0, 0.01, SHAPE)
        data[..., v] = 1000.0 * (weight * acquired.T[:, :, None] + noise)
    paths = []
    for suffix in SUFFIXES:
        path = folder / f"dwi{volumes}{suffix}"
        nib.save(nib.Nifti1Image(data, np.diag([2.0, 2.0, 2.0, 1.0])), path)
        (folder / f"dwi{volumes}.json").write_text(json.dumps(SIDECAR))
        paths.append(path)
    return paths


# Runs a command and prints its wall seconds, peak resident KiB and exit status. A child's peak starts from the
# resident size of the process it was forked from, so the command is started from this small interpreter, not
# from the benchmark, which holds whole series in memory.
LAUNCHER = """
import os, sys, time
start = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(time.perf_counter() - start, usage.ru_maxrss, os.waitstatus_to_exitcode(status))
"""


def run_command(source, output):
    """Wall seconds and peak resident MB of one `quorvel unring` run in a child process."""
    command = [str(Path(sys.executable).parent / "quorvel"), "unring", str(source), str(output), "--force"]
    done = subprocess.run([sys.executable, "-S", "-c", LAUNCHER, *command], capture_output=True, text=True)
    seconds, kib, status = done.stdout.split()
    if done.returncode != 0 or status != "0":
        raise RuntimeError(f"{' '.join(command)} failed: {done.stderr}")
    return float(seconds), int(kib) / 1024


def module_seconds(source):
    """The module alone: one call per volume on the (1, slices, y, x) layout, inputs ready in memory."""
    data = np.asarray(nib.load(source).dataobj, dtype=np.float64)
    blocks = [np.ascontiguousarray(data[..., v].T[None]) for v in range(data.shape[3])]
    start = time.perf_counter()
    with descriptor_1_hidden(True):
        for block in blocks:
            quorvel.unring(block, pfv=0.75, pfdimf=True)
    return time.perf_counter() - start


def nibabel_seconds(source, output):
    """nibabel alone: read the whole file and write it again."""
    start = time.perf_counter()
    image = nib.load(source)
    data = np.asarray(image.dataobj)
    nib.save(nib.Nifti1Image(data, image.affine, image.header), output)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--volumes", type=int, nargs="+", default=[16, 64])
    parser.add_argument("--runs", type=int, default=3, help="runs per row; the median is shown")
    parser.add_argument("--folder", type=Path, help="where to build the series (default: a temporary folder)")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        folder = arguments.folder or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        rows = []
        for volumes in arguments.volumes:
            paths = make_series(folder, volumes)
            module = statistics.median(module_seconds(paths[1]) for _ in range(arguments.runs))
            for path in paths:
                output = folder / f"out{''.join(path.suffixes)}"
                command = [run_command(path, output) for _ in range(arguments.runs)]
                wall = statistics.median(seconds for seconds, _ in command)
                peak = max(mb for _, mb in command)
                io = statistics.median(nibabel_seconds(path, output) for _ in range(arguments.runs))
                rows.append((volumes, "".join(path.suffixes), path.stat().st_size / 1e6, wall, peak, module, io))
                print(f"done: {volumes} volumes {path.name}", file=sys.stderr, flush=True)

    print("| volumes | file | size MB | `quorvel unring` s | peak MB | module alone s | nibabel read+write s | "
          "× (module + nibabel) |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    for volumes, suffix, size, wall, peak, module, io in rows:
        ratio = wall / (module + io)
        mark = (" ✓" if ratio <= 1.3 else " ✗") if suffix == ".nii.gz" else ""
        print(f"| {volumes} | {suffix} | {size:.1f} | {wall:.2f} | {peak:.0f} | {module:.2f} | {io:.2f} | "
              f"{ratio:.2f}{mark} |")
    for suffix in SUFFIXES:
        peaks = {volumes: peak for volumes, s, _, _, peak, _, _ in rows if s == suffix}
        shortest, longest = peaks[min(peaks)], peaks[max(peaks)]
        growth = longest / shortest
        print(f"{suffix}: peak {longest:.0f} MB for {max(peaks)} volumes, {growth:.2f}× that for {min(peaks)} "
              f"(targets ≤ 1.10× {'✓' if growth <= 1.10 else '✗'}, < 200 MB {'✓' if longest < 200 else '✗'})")


if __name__ == "__main__":
    main()
