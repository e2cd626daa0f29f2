"""How much ringing the 3-D correction leaves on a phantom truncated along all three axes, beside the slice-wise
correction and the raw acquisition.

    python bench/unring3d_quality.py [--sizes 32,48,64] [--oversample 3]

For each size, the ellipsoid phantom of quorvel_tools.phantom (truth averaged from a finer grid, k-space cut to
the central cube) is corrected slice by slice with quorvel.unring (full Fourier, slices along z) and in 3-D with
quorvel_tools.unring3d. Errors are RMS differences from the truth, in % of the truth's 99th percentile: over
the flat region (voxels whose 5x5x5 neighbourhood is flat in the truth: the ringing) and over the whole
volume. Prints a markdown table, with the quality bar marked met or missed for each size (3-D flat-region
error at most 0.6x the slice-wise one, whole-volume error not above it).
"""

import argparse
import os
import sys

import numpy as np

import quorvel
from quorvel_tools import unring3d
from quorvel_tools.phantom import flat_mask, ringing_phantom_3d

FLAT_LIMIT = 0.6


def slice_wise(volume):
    """quorvel.unring on every z slice; its parameter lines, written to file descriptor 1, are dropped."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        corrected, _ = quorvel.unring(volume[None].copy(), pfv=1.0)
    finally:
        os.dup2(saved, 1)
        os.close(null)
        os.close(saved)
    return corrected[0]


def errors(volume, truth, flat, scale):
    error = volume - truth
    return 100 * np.sqrt(np.mean(error[flat] ** 2)) / scale, 100 * np.sqrt(np.mean(error**2)) / scale


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="32,48,64", help="phantom sides, comma-separated")
    parser.add_argument("--oversample", type=int, default=3, help="fine grid per voxel and axis (odd)")
    args = parser.parse_args()

    print("| phantom | correction | flat-region error % | whole-volume error % | flat × slice-wise | bar |")
    print("|---|---|---:|---:|---:|---|")
    for n in (int(size) for size in args.sizes.split(",")):
        acquired, truth = ringing_phantom_3d(n, args.oversample)
        flat = flat_mask(truth)
        scale = np.percentile(truth, 99)
        rows = {
            "none (raw)": errors(acquired, truth, flat, scale),
            "slice-wise": errors(slice_wise(acquired), truth, flat, scale),
            "3-D": errors(unring3d(acquired[None])[0][0], truth, flat, scale),
        }
        flat_2d, whole_2d = rows["slice-wise"]
        for name, (flat_error, whole_error) in rows.items():
            bar = ""
            if name == "3-D":
                met = flat_error <= FLAT_LIMIT * flat_2d and whole_error <= whole_2d
                bar = "✓" if met else "✗"
            print(
                f"| {n}³, {args.oversample}× finer truth | {name} | {flat_error:.3f} | {whole_error:.3f} | "
                f"{flat_error / flat_2d:.2f} | {bar} |"
            )
    print(
        f"\nBar: 3-D flat-region error ≤ {FLAT_LIMIT}× slice-wise and whole-volume error ≤ slice-wise. "
        "Errors in % of the truth's 99th percentile; flat region: 5×5×5 neighbourhood flat in the truth."
    )


if __name__ == "__main__":
    main()
