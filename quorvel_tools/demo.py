"""quorvel demo: simulated acquisitions of phantoms, corrected by quorvel unring and compared with the truth: a
slice acquired with full and partial Fourier, and a volume acquired in 3-D, corrected slice by slice and in 3-D."""

import json
from pathlib import Path

import nibabel as nib
import numpy as np

from quorvel_tools.phantom import flat_mask, ringing_phantom, ringing_phantom_3d
from quorvel_tools.pipeline import Inputs, Outputs, unring_image
from quorvel_tools.report import pictures
from quorvel_tools.parameters import FRACTIONS
from quorvel_tools.settings import Request

SIZE = 96
SIZE_3D = 48
VOXEL_MM = 2.0

# (file stem, label, sampled fraction); partial Fourier leaves out the top of k-space along y.
ACQUISITIONS = tuple(
    ("full-fourier" if fraction == 1.0 else "pf-" + name.replace("/", "of"), name, fraction)
    for fraction, name in FRACTIONS.items()
)


def flat_error(image, truth, within=None):
    """RMS error over voxels whose 5x5 (5x5x5 in a volume) neighbourhood in the truth is flat: the ringing, not the
    edge blur. within, a boolean mask, limits it to part of the image."""
    flat = flat_mask(truth)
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


def volume_as_nifti(volume_zyx):
    """A 3-D image from a (z, y, x) volume: voxel axes 0, 1, 2 are x, y, z (i, j, k)."""
    image = nib.Nifti1Image(volume_zyx.T.astype(np.float32), np.diag([VOXEL_MM, VOXEL_MM, VOXEL_MM, 1.0]))
    image.header.set_xyzt_units("mm")
    return image


def volume_from_nifti(path):
    return np.asarray(nib.load(path).dataobj, dtype=np.float64).T


def quiet_unring(acquired, corrected, mode="auto", **outputs):
    """quorvel unring on one file, as the command runs it, without its notices and progress bar."""
    unring_image(
        Request(mode=mode), Inputs(acquired), Outputs(corrected, **outputs), force=True, notify=lambda message: None,
        progress=False,
    )


def run_3d_case(folder):
    """A volume acquired in 3-D, corrected slice by slice and in 3-D; its error rows and a picture of the errors."""
    acquired_zyx, truth = ringing_phantom_3d(SIZE_3D)
    acquired = folder / "3d-acquisition.nii.gz"
    nib.save(volume_as_nifti(acquired_zyx), acquired)
    (folder / "3d-acquisition.json").write_text(json.dumps({"MRAcquisitionType": "3D"}, indent=2) + "\n")
    nib.save(volume_as_nifti(truth), folder / "3d-truth.nii.gz")

    rows = [("none", volume_from_nifti(acquired))]
    for mode, label in (("2d", "slice by slice"), ("3d", "3-D")):
        corrected = folder / f"3d-acquisition_unring-{mode}.nii.gz"
        quiet_unring(acquired, corrected, mode, report=folder / f"3d-acquisition_{mode}.html")
        rows.append((label, volume_from_nifti(corrected)))

    # Ringing along z shows in a slice through z: the middle x plane, z upward.
    # The scale saturates at the edges' blur, which no correction removes, so that the ringing beside them shows.
    errors = [(label, np.abs(volume - truth)[:, :, SIZE_3D // 2]) for label, volume in rows]
    white = float(np.percentile(errors[0][1], 90))
    panels = [(f"{label}: |error|", pictures.grey(pictures.upright(error), 0.0, white)) for label, error in errors]
    pictures.save_panels(folder / "3d-errors.png", panels)
    return [(label, rms_error(volume, truth), flat_error(volume, truth)) for label, volume in rows], white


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
        quiet_unring(acquired, corrected, preview=folder / f"{stem}_preview.png")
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

    rows_3d, white = run_3d_case(folder)
    print()
    print(f"{SIZE_3D}x{SIZE_3D}x{SIZE_3D} ellipsoid phantom acquired in 3-D (k-space cut along x, y and z), corrected "
          "slice by slice and in 3-D")
    print(f"{'correction':<16}{'RMS error':>12}{'ringing':>10}")
    for label, rms, ringing in rows_3d:
        print(f"{label:<16}{rms:>12.5f}{ringing:>10.5f}")
    print(f"ringing: RMS error where the truth is flat around the voxel (5x5x5); errors pictured in 3d-errors.png "
          f"(black 0, white {white:.3f} and above), each correction's report in 3d-acquisition_2d.html and _3d.html")
