"""What partial-Fourier correction does to anatomy: errors of a brain-like phantom acquired with zero-filled
partial Fourier, raw and after each treatment, against the truth.

    python bench/partial_fourier_anatomy.py [--size 256] [--oversample 8]

For full Fourier and 7/8, 6/8 and 5/8 of k-space sampled along y it prints one markdown table: the error where the
truth is flat around the voxel (the ringing; the demo's measure), in the head and in the air around it, and over
the whole head (edges included), each as a percentage of the truth's 99th percentile, of
  none                          the magnitudes of the zero-filled reconstruction, uncorrected;
  full-Fourier                  the same magnitudes corrected as a full-Fourier acquisition (pfv=1);
  partial-Fourier               corrected with the partial-Fourier treatment of their fraction;
  partial-Fourier with phase    that treatment of the complex zero-filled reconstruction, magnitude and phase.
"""

import argparse

import numpy as np

import quorvel
from quorvel_tools.demo import flat_error
from quorvel_tools.io.quiet import descriptor_1_hidden
from quorvel_tools.phantom import brain_image, zero_filled_acquisition
from quorvel_tools.parameters import FRACTIONS

NONE, FULL, PARTIAL, PHASE = "none", "full-Fourier", "partial-Fourier", "partial-Fourier with phase"


def treatments(acquired, fraction):
    """The magnitudes of each treatment of one complex acquired slice, as (y, x) arrays."""
    magnitude = np.abs(acquired)[None, None]
    results = {NONE: magnitude[0, 0]}
    with descriptor_1_hidden():
        results[FULL] = quorvel.unring(magnitude.copy(), pfv=1.0)[0][0, 0]
        if fraction < 1.0:
            results[PARTIAL] = quorvel.unring(magnitude.copy(), pfv=fraction, pfdimf=True)[0][0, 0]
            phase = np.angle(acquired)[None, None]
            corrected, _ = quorvel.unring(magnitude.copy(), phase, pfv=fraction, pfdimf=True, phase_flag=True)
            results[PHASE] = corrected[0, 0]
    return results


def head_error(image, truth):
    """RMS error over every voxel the head reaches, edges included."""
    return float(np.sqrt(np.mean((image - truth)[truth > 0] ** 2)))


def measure(size, oversample):
    """Rows of (acquisition, treatment, flat-region errors in the head and in the air, whole-head error), in %."""
    fine = brain_image(size, oversample)
    rows = []
    for fraction, name in FRACTIONS.items():
        acquired, truth = zero_filled_acquisition(fine, size, oversample, sampled_fraction=fraction, axis=0)
        percent = 100 / np.percentile(truth, 99)
        # Head and air apart: in the air, magnitudes fold the ringing into a positive floor that no treatment of
        # magnitudes can take back, and its area would outweigh the head's.
        head = truth > 0
        for treatment, image in treatments(acquired, fraction).items():
            errors = (flat_error(image, truth, within=head), flat_error(image, truth, within=~head))
            rows.append((name, treatment, *(e * percent for e in errors), head_error(image, truth) * percent))
    return rows


def table(rows, size, oversample):
    lines = [
        f"{size}×{size} brain-like phantom, its truth the mean of {oversample}×{oversample} finer samples in each "
        "voxel; partial Fourier along y; RMS errors in % of the truth's 99th percentile:",
        "",
        "| acquisition | correction | flat regions of the head | flat regions of the air | whole head |",
        "|---|---|---:|---:|---:|",
    ]
    for name, treatment, *errors in rows:
        lines.append(f"| {name} | {treatment} | " + " | ".join(f"{e:.2f}" for e in errors) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256, help="voxels along each side (default 256)")
    parser.add_argument("--oversample", type=int, default=8, help="fine samples per voxel side (default 8)")
    args = parser.parse_args()
    print(table(measure(args.size, args.oversample), args.size, args.oversample))


if __name__ == "__main__":
    main()
