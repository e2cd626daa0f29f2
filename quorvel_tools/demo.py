"""quorvel demo: simulated acquisitions of a phantom, corrected by quorvel unring and compared with the truth."""

import json
from pathlib import Path

import nibabel as nib
import numpy as np

from quorvel_tools.partial_fourier import FRACTIONS
from quorvel_tools.phantom import ringing_phantom
from quorvel_tools.unring_nifti import UnringOptions, run_unring

SIZE = 96
VOXEL_MM = 2.0

# (file stem, label, sampled fraction); partial Fourier leaves out the top of k-space along y.
ACQUISITIONS = tuple(
    ("full-fourier" if fraction == 1.0 else "pf-" + name.replace("/", "of"), name, fraction)
    for fraction, name in FRACTIONS.items()
)


def flat_error(image, truth, within=None):
    """RMS error over voxels whose 5x5 neighbourhood in the truth is flat: the ringing, not the edge blur.
    within, a boolean mask, limits it to part of the image."""
    pad = np.pad(truth, 2, mode="wrap")
    windows = np.lib.stride_tricks.sliding_window_view(pad, (5, 5))
    flat = windows.max(axis=(2, 3)) == windows.min(axis=(2, 3))
    if within is not None:
        flat &= within
    return float(np.sqrt(np.mean((image - truth)[flat] ** 2)))


def rms_error(image, truth):
    return float(np.sqrt(np.mean((image - truth) ** 2)))


def as_nifti(slice_yx):
    """A one-slice 3-D image from a (y, x) slice: voxel axis 0 is x (i), axis 1 is y (j)."""
    affine = np.diag([VOXEL_MM, VOXEL_MM, VOXEL_MM, 1.0])
    image = nib.Nifti1Image(slice_yx.T[:, :, None].astype(np.float32), affine)
    image.header.set_xyzt_units("mm")
    return image


def from_nifti(path):
    return np.asarray(nib.load(path).dataobj, dtype=np.float64)[:, :, 0].T


def run_demo(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    truth = None
    rows = []
    for stem, label, fraction in ACQUISITIONS:
        acquired_yx, truth = ringing_phantom(SIZE, sampled_fraction=fraction, axis=0)
        acquired = folder / f"{stem}.nii.gz"
        nib.save(as_nifti(acquired_yx), acquired)
        sidecar = {"PartialFourier": fraction, "PhaseEncodingDirection": "j"}
        (folder / f"{stem}.json").write_text(json.dumps(sidecar, indent=2) + "\n", encoding="utf-8")

        corrected = folder / f"{stem}_unring.nii.gz"
        run_unring(
            UnringOptions(
                input=acquired,
                output=corrected,
                preview=folder / f"{stem}_preview.png",
                force=True,
                progress=False,
                report=lambda message: None,
            )
        )
        # Both as stored, so that the comparison includes what writing the files does.
        before, after = from_nifti(acquired), from_nifti(corrected)
        errors = [metric(image, truth) for metric in (rms_error, flat_error) for image in (before, after)]
        rows.append((label, *errors))
    nib.save(as_nifti(truth), folder / "truth.nii.gz")

    print(f"{SIZE}x{SIZE} ellipse phantom, corrected with quorvel unring; images, sidecars and pictures in {folder}/")
    print(f"{'acquisition':<14}{'RMS error before':>18}{'after':>10}{'ringing before':>16}{'after':>10}")
    for label, *values in rows:
        print(f"{label:<14}{values[0]:>18.5f}{values[1]:>10.5f}{values[2]:>16.5f}{values[3]:>10.5f}")
    print("ringing: RMS error where the truth is flat around the voxel (5x5), away from the edges")
