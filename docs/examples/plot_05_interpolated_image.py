"""
An interpolated image, corrected on its acquired grid
=====================================================

Many scanners store an image on a finer grid than the one acquired, by zero-filling k-space (GE's ZIP, Philips'
reconstruction matrix). Its ringing then has a period of two stored voxels, and a correction on the stored grid
leaves most of it. ``quorvel unring`` finds the acquired grid in the data (or the sidecar) and corrects on it.
A slice acquired at 64×64 and stored at 128×128 is written as a NIfTI file and corrected by the command, with
``--acquired-matrix none`` (the stored grid) and with the default, ``auto``.
"""

import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import nibabel as nib
import numpy as np

from quorvel_tools.cli import main
from quorvel_tools.phantom import ellipse_image, flat_mask, interpolated_acquisition

stored, truth = interpolated_acquisition(ellipse_image(128, 4), acquired=(64, 64), stored=(128, 128))
# A few slices of one image, as a volume: voxel axes 0, 1, 2 are x, y and the slices.
volume = np.abs(stored).T[:, :, None] * np.array([1.0, 0.9, 0.8, 0.7])

folder = Path(tempfile.mkdtemp())
nib.save(nib.Nifti1Image(volume.astype(np.float32), np.eye(4)), folder / "interpolated.nii.gz")
results = {"acquired": np.abs(stored)}
for grid in ("none", "auto"):
    out = folder / f"unring-{grid}.nii.gz"
    main(["unring", str(folder / "interpolated.nii.gz"), str(out), "--acquired-matrix", grid, "--pf", "1"])
    results[f"--acquired-matrix {grid}"] = np.asarray(nib.load(out).dataobj)[:, :, 0].T

# %%
# The command said which grid it found. The errors against the truth of the first slice:

fig, axes = plt.subplots(1, 3, figsize=(10, 3.6), layout="constrained")
for ax, (title, image) in zip(axes, results.items()):
    ax.imshow(np.abs(image - truth), cmap="magma", origin="lower", vmin=0, vmax=0.05)
    ax.set_title(title)
    ax.set_axis_off()

# %%
# Ringing left in flat regions:

flat = flat_mask(truth)
for title, image in results.items():
    print(f"{title:<24} {np.sqrt(np.mean((image - truth)[flat] ** 2)):.5f}")
