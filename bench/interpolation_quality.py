"""How much ringing is left in images the reconstruction interpolated (zero-filled k-space onto a finer grid), as
stored, after today's correction on the stored grid, and after the correction on the acquired grid.

    python bench/interpolation_quality.py [--slices 4]

Phantoms from quorvel_tools.phantom (the ellipse phantom and the brain-like one), acquired on one grid and stored
on a finer one by quorvel_tools.interpolated_phantom, through several slices of decreasing brightness, magnitude
only. The acquired grid is found in the data by quorvel_tools.acquired_grid.BandSpectra, as the command finds it
without metadata, and printed. Errors are RMS differences from the truth (the fine image averaged over each stored
voxel), in % of the truth's 99th percentile: over the flat region (voxels whose 5x5 neighbourhood is flat in the
truth, within the object: the ringing) and over the whole image (edges and air included). Prints a markdown table
and the targets met or missed: on the 2x ellipse phantom the flat-region error at most 0.6x today's correction's
and the whole-image error at most 1.10x it; on a native phantom, where nothing is found, today's result bit for
bit.
"""

import argparse

import numpy as np

import quorvel
from quorvel_tools.acquired_grid import BandSpectra, unring_on_grid
from quorvel_tools.interpolated_phantom import interpolated_acquisition
from quorvel_tools.partial_fourier import FRACTIONS
from quorvel_tools.phantom import brain_image, ellipse_image, flat_mask
from quorvel_tools.quiet import descriptor_1_hidden

FLAT_LIMIT = 0.6
WHOLE_LIMIT = 1.10

# (label, image, acquired side, stored side, sampled fraction along y, targets apply)
PHANTOMS = (
    ("ellipse", ellipse_image, 64, 128, 1.0, True),
    ("brain-like", brain_image, 64, 128, 1.0, False),
    ("ellipse", ellipse_image, 96, 128, 1.0, False),
    ("brain-like", brain_image, 96, 128, 1.0, False),
    ("ellipse", ellipse_image, 64, 128, 0.75, False),
    ("brain-like", brain_image, 64, 128, 0.75, False),
    ("ellipse", ellipse_image, 128, 128, 1.0, True),
    ("brain-like", brain_image, 128, 128, 0.75, True),
)


def acquisition(image, acquired, stored, fraction, slices):
    """(magnitudes (1, slices, y, x), truth (slices, y, x))."""
    oversample = -(-512 // stored)
    fine = image(int(np.lcm(stored, acquired)) * oversample)
    one, truth = interpolated_acquisition(fine, (acquired, acquired), (stored, stored), fraction, axis=0)
    weights = 0.6 + 0.4 * np.sin(np.linspace(0.1, np.pi - 0.1, slices))
    return np.abs(weights[None, :, None, None] * one), weights[:, None, None] * truth


def errors(image, truth, scale):
    flat = np.stack([flat_mask(t) for t in truth]) & (truth > 0)
    error = image - truth
    return 100 * np.sqrt(np.mean(error[flat] ** 2)) / scale, 100 * np.sqrt(np.mean(error**2)) / scale


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--slices", type=int, default=4, help="slices of each phantom (default 4)")
    args = parser.parse_args()

    print(
        "| phantom | acquired → stored | partial Fourier | found in the data | correction | flat-region error % "
        "| whole-image error % | flat × today | whole × today | target |"
    )
    print("|---|---|---|---|---|---:|---:|---:|---:|---|")
    for label, image, acquired, stored, fraction, targeted in PHANTOMS:
        block, truth = acquisition(image, acquired, stored, fraction, args.slices)
        spectra = BandSpectra((2, 3))
        spectra.add(block)
        found = tuple(spectra.edge(axis).acquired or stored for axis in (2, 3))
        with descriptor_1_hidden():
            today = quorvel.unring(block.copy(), pfv=fraction, pfdimf=True)[0]
            new = unring_on_grid(block.copy(), None, found, fraction, True)[0]
        scale = np.percentile(truth, 99)
        rows = {"as stored": block[0], "today": today[0], "on the acquired grid": new[0]}
        flat_today, whole_today = errors(rows["today"], truth, scale)
        for name, result in rows.items():
            flat, whole = errors(result, truth, scale)
            target = ""
            if targeted and name == "on the acquired grid":
                if acquired == stored:
                    target = "identical ✓" if np.array_equal(new, today) else "identical ✗"
                else:
                    met = flat <= FLAT_LIMIT * flat_today and whole <= WHOLE_LIMIT * whole_today
                    target = f"≤ {FLAT_LIMIT}, ≤ {WHOLE_LIMIT:.2f} " + ("✓" if met else "✗")
            print(
                f"| {label} | {acquired} → {stored} | {FRACTIONS[fraction]} | {found[0]}×{found[1]} | {name} | "
                f"{flat:.3f} | {whole:.3f} | {flat / flat_today:.2f} | {whole / whole_today:.2f} | {target} |"
            )
    print(
        f"\nTargets: on the 2× ellipse phantom, flat-region error ≤ {FLAT_LIMIT}× and whole-image error ≤ "
        f"{WHOLE_LIMIT:.2f}× today's correction's; on native phantoms, today's result bit for bit. Errors in % of the "
        "truth's 99th percentile; flat region: 5×5 neighbourhood flat in the truth, within the object."
    )


if __name__ == "__main__":
    main()
