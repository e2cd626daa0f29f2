"""How much ringing is left in images the reconstruction interpolated (zero-filled k-space onto a finer grid), as
stored, corrected on the stored grid, and corrected on the acquired grid the data show.

    python bench/interpolation_quality.py [--slices 4]

Phantoms from quorvel_tools.phantom (the ellipse phantom and the brain-like one), acquired on one grid and stored
on a finer one (interpolated_acquisition), through several slices of decreasing brightness, magnitude only. The
acquired grid is measured in the data as `quorvel unring` measures it without metadata (measure_grid), and printed;
the correction is the command's (correct_block), on the stored grid and on the grid found. Errors are
RMS differences from the truth (the fine image averaged over each stored voxel), in % of the truth's 99th
percentile: over the flat region (voxels whose 5x5 neighbourhood is flat in the truth, within the object: the
ringing) and over the whole image (edges and air included). Prints a markdown table and the targets met or missed:
on the 2x ellipse phantom the flat-region error at most 0.6x that of the correction on the stored grid and the
whole-image error at most 1.10x it; on native phantoms, where nothing is found, the same result bit for bit.
Deterministic: nothing is timed.
"""

import argparse

import numpy as np

from quorvel_tools.io.quiet import descriptor_1_hidden
from quorvel_tools.phantom import brain_image, ellipse_image, flat_mask, interpolated_acquisition
from quorvel_tools.pipeline.acquired_grid import measure_grid
from quorvel_tools.pipeline.correction import Layout, correct_block
from quorvel_tools.pipeline.reader import Volume
from quorvel_tools.parameters import FRACTIONS
from quorvel_tools.settings import Settings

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
        "| phantom | acquired → stored | partial Fourier | grid found (y×x) | correction | flat-region error % "
        "| whole-image error % | flat × stored grid | whole × stored grid | target |"
    )
    print("|---|---|---|---|---|---:|---:|---:|---:|---|")
    for label, image, acquired, stored, fraction, targeted in PHANTOMS:
        block, truth = acquisition(image, acquired, stored, fraction, args.slices)
        settings = Settings("2d", fraction, None if fraction == 1.0 else 1, (0, 1))
        # Voxel axis 0 is x and 1 is y, the slices along 2, as an image is stored.
        layout = Layout.for_image(block.shape[:1:-1] + block.shape[1:2], (0, 1))
        grid, _ = measure_grid(settings, layout, iter([Volume(0, layout.from_slices(block), None)]))
        sizes = grid.block_sizes(layout)
        grid_found = "×".join(map(str, sizes)) if sizes else "—"
        with descriptor_1_hidden():
            as_stored = correct_block(settings, block.copy(), None)[0]
            found = correct_block(settings, block.copy(), None, sizes)[0]
        scale = np.percentile(truth, 99)
        rows = {"none": block[0], "on the stored grid": as_stored[0], "on the grid found": found[0]}
        flat_stored, whole_stored = errors(rows["on the stored grid"], truth, scale)
        for name, result in rows.items():
            flat, whole = errors(result, truth, scale)
            target = ""
            if targeted and name == "on the grid found":
                if acquired == stored:
                    target = "identical ✓" if np.array_equal(found, as_stored) else "identical ✗"
                else:
                    met = flat <= FLAT_LIMIT * flat_stored and whole <= WHOLE_LIMIT * whole_stored
                    target = f"≤ {FLAT_LIMIT}, ≤ {WHOLE_LIMIT:.2f} " + ("✓" if met else "✗")
            print(
                f"| {label} | {acquired} → {stored} | {FRACTIONS[fraction]} | {grid_found} | {name} | {flat:.3f} | "
                f"{whole:.3f} | {flat / flat_stored:.2f} | {whole / whole_stored:.2f} | {target} |"
            )
    print(
        f"\nTargets: on the 2× ellipse phantom, flat-region error ≤ {FLAT_LIMIT}× and whole-image error ≤ "
        f"{WHOLE_LIMIT:.2f}× those of the correction on the stored grid; on native phantoms, nothing found and the "
        "same result bit for bit. Errors in % of the truth's 99th percentile; flat region: 5×5 neighbourhood flat in "
        "the truth, within the object; grid found: acquired (y, x), — for none."
    )


if __name__ == "__main__":
    main()
