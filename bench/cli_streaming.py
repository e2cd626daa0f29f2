"""Wall time, peak memory and output size of `quorvel unring` on a diffusion-like series, against the module
itself, with the command's gzip (ISA-L) and with zlib's, as the command compressed before.

    python bench/cli_streaming.py [--volumes 16 64] [--runs 3] [--folder DIR] [--quick]

Builds 96x96x60 float32 series of each length, as .nii.gz (nibabel's zlib, level 1) and .nii, with a sidecar
giving 6/8 partial Fourier along j, and runs `quorvel unring` on each in a child process (peak resident memory
from wait4): on .nii.gz once as it is and once with zlib in place of ISA-L for reading and writing (a
sitecustomize on the child's path swaps the gzip class, so every other step is the same), on .nii as it is. It
also times the module alone on the same data (one call per volume, the data already in memory as float64).
Prints a Markdown table and the targets: on the longest .nii.gz series, the command at most 1.25 times the
module's time (1.15 stretch) and its output within 10% of zlib's size; peak memory for the longest series
within 10% of that for the shortest and under 200 MB. --quick checks the harness on 2 and 4 volumes.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import nibabel as nib
import numpy as np

import quorvel
from quorvel_tools.io.quiet import descriptor_1_hidden
from quorvel_tools.phantom import ringing_phantom

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_bench import busy_jiffies  # noqa: E402

SHAPE = (96, 96, 60)
SIDECAR = {"PartialFourier": 0.75, "PhaseEncodingDirection": "j"}
TIME_TARGET, TIME_STRETCH = 1.25, 1.15
SIZE_TARGET = 1.10
PEAK_GROWTH_TARGET, PEAK_TARGET_MB = 1.10, 200

# Puts the standard library's gzip (zlib, level 1 as nibabel writes) where the command uses ISA-L's.
ZLIB_SITECUSTOMIZE = """
import gzip, types
import quorvel_tools.io.nifti as nifti
nifti.igzip = types.SimpleNamespace(IGzipFile=gzip.GzipFile, BadGzipFile=gzip.BadGzipFile)
"""

# (file suffix, gzip library, whether zlib replaces ISA-L)
VARIANTS = ((".nii.gz", "zlib (before)", True), (".nii.gz", "ISA-L", False), (".nii", "", False))


@dataclass
class Row:
    volumes: int
    suffix: str
    library: str
    input_mb: float
    output_mb: float
    seconds: float
    peak_mb: float
    module_seconds: float

    @property
    def ratio(self):
        return self.seconds / self.module_seconds


def make_series(folder, volumes):
    """A phantom slice with noise, repeated over slices and volumes with changing contrast, as stored."""
    acquired, _ = ringing_phantom(SHAPE[0], sampled_fraction=0.75)
    rng = np.random.default_rng(volumes)
    data = np.empty(SHAPE + (volumes,), dtype=np.float32)
    for v in range(volumes):
        weight = 1.0 if v == 0 else 0.3 + 0.2 * rng.random()
        noise = rng.normal(0.0, 0.01, SHAPE)
        data[..., v] = 1000.0 * (weight * acquired.T[:, :, None] + noise)
    paths = {}
    for suffix in (".nii.gz", ".nii"):
        path = folder / f"dwi{volumes}{suffix}"
        nib.save(nib.Nifti1Image(data, np.diag([2.0, 2.0, 2.0, 1.0])), path)
        (folder / f"dwi{volumes}.json").write_text(json.dumps(SIDECAR))
        paths[suffix] = path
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


def run_command(source, output, environment):
    """Wall seconds and peak resident MB of one `quorvel unring` run in a child process."""
    command = [str(Path(sys.executable).parent / "quorvel"), "unring", str(source), str(output), "--force"]
    done = subprocess.run(
        [sys.executable, "-S", "-c", LAUNCHER, *command], capture_output=True, text=True, env=environment
    )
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


def own_cpu_seconds():
    times = os.times()
    return times.user + times.system + times.children_user + times.children_system


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--volumes", type=int, nargs="+", default=[16, 64])
    parser.add_argument("--runs", type=int, default=3, help="runs per row; the median is shown")
    parser.add_argument("--folder", type=Path, help="where to build the series (default: a temporary folder)")
    parser.add_argument("--quick", action="store_true", help="2 and 4 volumes, one run: checks the harness only")
    arguments = parser.parse_args()
    volume_counts, runs = ([2, 4], 1) if arguments.quick else (arguments.volumes, arguments.runs)

    busy_before, total_before = busy_jiffies()
    own_before = own_cpu_seconds()
    with tempfile.TemporaryDirectory() as scratch:
        folder = arguments.folder or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        shim = Path(scratch) / "zlib-shim"
        shim.mkdir()
        (shim / "sitecustomize.py").write_text(ZLIB_SITECUSTOMIZE)
        path_before = os.environ.get("PYTHONPATH")
        zlib_environment = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(shim), path_before]))}
        rows = []
        for volumes in volume_counts:
            paths = make_series(folder, volumes)
            # Round after round, the module and then each variant, so that the machine's drift over minutes (its
            # speed moves by several per cent on its own) reaches all of them alike.
            module_runs, command_runs = [], {variant: [] for variant in VARIANTS}
            outputs = {variant: folder / f"out{index}{variant[0]}" for index, variant in enumerate(VARIANTS)}
            for _ in range(runs):
                module_runs.append(module_seconds(paths[".nii"]))
                for variant in VARIANTS:
                    suffix, _, zlib = variant
                    environment = zlib_environment if zlib else None
                    command_runs[variant].append(run_command(paths[suffix], outputs[variant], environment))
            module = statistics.median(module_runs)
            for variant, command in command_runs.items():
                suffix, library, _ = variant
                source = paths[suffix]
                wall = statistics.median(seconds for seconds, _ in command)
                peak = max(mb for _, mb in command)
                output_mb = outputs[variant].stat().st_size / 1e6
                rows.append(Row(volumes, suffix, library, source.stat().st_size / 1e6, output_mb, wall, peak, module))
            print(f"done: {volumes} volumes", file=sys.stderr, flush=True)
    busy_after, total_after = busy_jiffies()
    own_ticks = (own_cpu_seconds() - own_before) * os.sysconf("SC_CLK_TCK")
    others = max(0.0, (busy_after - busy_before - own_ticks) / max(1, total_after - total_before))

    print("| volumes | file | gzip | input MB | output MB | `quorvel unring` s | peak MB | module alone s | × module |")
    print("|---:|---|---|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        print(f"| {row.volumes} | {row.suffix} | {row.library} | {row.input_mb:.1f} | {row.output_mb:.1f} | "
              f"{row.seconds:.2f} | {row.peak_mb:.0f} | {row.module_seconds:.2f} | {row.ratio:.2f} |")
    print()
    longest = max(volume_counts)
    by_variant = {(row.volumes, row.library): row for row in rows}
    before, after = by_variant[(longest, "zlib (before)")], by_variant[(longest, "ISA-L")]
    mark = "✓" if after.ratio <= TIME_TARGET else "✗"
    stretch = "✓" if after.ratio <= TIME_STRETCH else "✗"
    print(f"{longest} volumes .nii.gz: the command takes {after.ratio:.2f}× the module's time with ISA-L (target ≤ "
          f"{TIME_TARGET} {mark}, stretch ≤ {TIME_STRETCH} {stretch}), {before.ratio:.2f}× with zlib; "
          f"{before.seconds / after.seconds:.2f}× faster")
    size_ratio = after.output_mb / before.output_mb
    print(f"{longest} volumes .nii.gz: output {after.output_mb:.1f} MB with ISA-L, {before.output_mb:.1f} MB with "
          f"zlib, {size_ratio:.3f}× (target ≤ {SIZE_TARGET} {'✓' if size_ratio <= SIZE_TARGET else '✗'})")
    for suffix, library in ((".nii.gz", "ISA-L"), (".nii", "")):
        peaks = {volumes: row.peak_mb for (volumes, name), row in by_variant.items() if name == library}
        shortest_peak, longest_peak = peaks[min(peaks)], peaks[max(peaks)]
        growth = longest_peak / shortest_peak
        print(f"{suffix}: peak {longest_peak:.0f} MB for {max(peaks)} volumes, {growth:.2f}× that for {min(peaks)} "
              f"(targets ≤ {PEAK_GROWTH_TARGET:.2f}× {'✓' if growth <= PEAK_GROWTH_TARGET else '✗'}, "
              f"< {PEAK_TARGET_MB} MB {'✓' if longest_peak < PEAK_TARGET_MB else '✗'})")
    print(f"other processes used {others:.0%} of the machine's CPU meanwhile")


if __name__ == "__main__":
    main()
