"""Wall time and peak memory of `quorvel unring` on MRtrix images against the same series as NIfTI.

    python bench/mrtrix_streaming.py [--volumes 16 64] [--runs 3] [--folder DIR] [--quick]

Builds 96x96x60 float32 series of each length, with 6/8 partial Fourier along j given in the sidecar (NIfTI) or
the header (MRtrix), as .nii, as .mif storing volumes one after another (+0,+1,+2,+3), as .mif storing each
voxel's volumes together (+1,+2,+3,+0, read in passes of up to 128 MiB of volumes) and as .mif.gz of each, and
runs `quorvel unring` on each in a child process (peak resident memory from wait4). Prints a Markdown table and
the targets: on the longest series, .mif at most 1.10 times the time of .nii, and .mif.gz at most 1.10 times
that of .nii.gz; peak memory of the consecutive layout for the longest series within 10% of that for the
shortest; that of the interleaved layout at most the consecutive one's plus the pass's 128 MiB. --quick checks
the harness on 2 and 4 volumes.
"""

import argparse
import gzip
import json
import statistics
import sys
import tempfile
from pathlib import Path

import nibabel as nib
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cli_streaming import run_command  # noqa: E402

from quorvel_tools.io.mrtrix import BATCH_BYTES  # noqa: E402

SHAPE = (96, 96, 60)
FIELDS = {"PartialFourier": 0.75, "PhaseEncodingDirection": "j"}
TIME_TARGET = 1.10
PEAK_GROWTH_TARGET = 1.10
LAYOUTS = {"consecutive": "+0,+1,+2,+3", "interleaved": "+1,+2,+3,+0"}


def mif_content(data, layout):
    """An MRtrix image of data (x, y, z, volumes) in one of LAYOUTS, its header carrying FIELDS."""
    stored = data if layout == LAYOUTS["consecutive"] else data.transpose(3, 0, 1, 2)
    lines = [
        f"dim: {','.join(map(str, data.shape))}", "vox: 2,2,2,1", f"layout: {layout}", "datatype: Float32LE",
        *(f"{key}: {value}" for key, value in FIELDS.items()),
    ]
    header = ("mrtrix image\n" + "".join(f"{line}\n" for line in lines) + "file: . 512\nEND\n").encode()
    return header.ljust(512, b"\0") + np.asfortranarray(stored).tobytes(order="F")


def make_series(folder, volumes):
    """{name: path} of one series of the given length in every format."""
    data = (np.random.default_rng(volumes).random(SHAPE + (volumes,)) * 1000).astype(np.float32)
    paths = {".nii": folder / f"v{volumes}.nii", ".nii.gz": folder / f"v{volumes}.nii.gz"}
    for path in paths.values():
        nib.save(nib.Nifti1Image(data, np.diag([2.0, 2, 2, 1])), path)
        path.with_name(path.name.split(".")[0] + ".json").write_text(json.dumps(FIELDS))
    for kind, layout in LAYOUTS.items():
        content = mif_content(data, layout)
        paths[f".mif {kind}"] = folder / f"v{volumes}_{kind}.mif"
        paths[f".mif {kind}"].write_bytes(content)
        paths[f".mif.gz {kind}"] = folder / f"v{volumes}_{kind}.mif.gz"
        paths[f".mif.gz {kind}"].write_bytes(gzip.compress(content, compresslevel=1))
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--volumes", type=int, nargs="+", default=[16, 64])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--folder", type=Path)
    parser.add_argument("--quick", action="store_true", help="2 and 4 volumes, one run: checks the harness")
    arguments = parser.parse_args()
    if arguments.quick:
        arguments.volumes, arguments.runs = [2, 4], 1
    with tempfile.TemporaryDirectory(dir=arguments.folder) as folder:
        folder = Path(folder)
        results = {}
        for volumes in arguments.volumes:
            for name, source in make_series(folder, volumes).items():
                suffix = ".nii.gz" if name.startswith(".nii.gz") else name.split()[0]
                runs = [run_command(source, folder / f"out{suffix}", None) for _ in range(arguments.runs)]
                results[volumes, name] = (statistics.median(s for s, _ in runs), max(mb for _, mb in runs))
    print("| volumes | input | wall s | peak MB |\n| --- | --- | --- | --- |")
    for (volumes, name), (seconds, peak) in results.items():
        print(f"| {volumes} | {name} | {seconds:.2f} | {peak:.0f} |")
    shortest, longest = min(arguments.volumes), max(arguments.volumes)
    checks = {
        ".mif / .nii time": (results[longest, ".mif consecutive"][0] / results[longest, ".nii"][0], TIME_TARGET),
        ".mif.gz / .nii.gz time": (
            results[longest, ".mif.gz consecutive"][0] / results[longest, ".nii.gz"][0], TIME_TARGET
        ),
        "consecutive peak growth": (
            results[longest, ".mif consecutive"][1] / results[shortest, ".mif consecutive"][1], PEAK_GROWTH_TARGET
        ),
        "interleaved peak over consecutive, MB": (
            results[longest, ".mif interleaved"][1] - results[longest, ".mif consecutive"][1], BATCH_BYTES / 2**20
        ),
    }
    for label, (value, target) in checks.items():
        print(f"{label}: {value:.2f} (target {target:g}) {'met' if value <= target else 'MISSED'}")


if __name__ == "__main__":
    main()
