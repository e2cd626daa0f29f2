"""The image formats quorvel reads and writes, told apart by their names (io.names): NIfTI (.nii, .nii.gz) and
MRtrix (.mif, .mif.gz). Each reader yields volumes indexed alike, so that any input can be written in either
format."""

import math

import nibabel as nib
import numpy as np

from quorvel_tools.errors import Failure
from quorvel_tools.io.files import NotRegularFile, TooLarge, read_bounded
from quorvel_tools.io.mrtrix import (
    MrtrixVolumes,
    MrtrixVolumeWriter,
    dw_scheme_lines,
    dw_scheme_to_gradients,
    gradients_to_dw_scheme,
    header_of_nifti,
    parse_dw_scheme,
)
from quorvel_tools.io.names import image_stem, is_mif
from quorvel_tools.io.nifti import NiftiVolumes, NiftiVolumeWriter
from quorvel_tools.io.sidecar import MAX_SIDECAR_BYTES

def open_volumes(path, label):
    """The reader of an image, by its name: MrtrixVolumes for .mif and .mif.gz, NiftiVolumes otherwise.

    Parameters
    ----------
    path : pathlib.Path
    label : str
        The image's name in messages (IN, PHASE_IN).

    Returns
    -------
    NiftiVolumes or MrtrixVolumes

    Raises
    ------
    UsageError, Failure
        As the reader raises them.
    """
    return MrtrixVolumes(path, label) if is_mif(path) else NiftiVolumes(path, label)


def affine_of(source):
    """The voxel-to-world matrix of an opened image."""
    return source.affine if isinstance(source, MrtrixVolumes) else source.image.affine


def nifti_template(source):
    """A NIfTI image (taking no memory) of an MRtrix image's shape and placement, to write NIfTI outputs from:
    its affine in scanner coordinates, its fourth voxel size (the repetition time) kept where it has one."""
    shape = source.shape
    image = nib.Nifti1Image(np.broadcast_to(np.zeros((), np.float32), shape), source.affine)
    image.header.set_sform(source.affine, code="scanner")
    image.header.set_qform(source.affine, code="scanner")
    if len(shape) == 4:
        repetition = source.header.vox[3]
        zooms = image.header.get_zooms()[:3] + (repetition if math.isfinite(repetition) and repetition > 0 else 1.0,)
        image.header.set_zooms(zooms)
        image.header.set_xyzt_units("mm", "sec")
    else:
        image.header.set_xyzt_units("mm")
    return image


def volume_writer(path, source, dtype, scaling, extra_lines=(), command="quorvel unring"):
    """A writer of an image in source's shape and placement, in the format path names.

    An MRtrix output keeps an MRtrix source's header line for line and its byte order (a NIfTI source's header
    becomes dim, vox, layout, datatype and transform), with extra_lines after; a NIfTI output keeps a NIfTI
    source's header, or takes an MRtrix source's shape, affine and voxel sizes.

    Parameters
    ----------
    path : pathlib.Path
    source : NiftiVolumes or MrtrixVolumes
    dtype : numpy.dtype
    scaling : tuple
        (slope, intercept) recorded for readers to apply.
    extra_lines : sequence of (str, str)
        Header lines added to an MRtrix output (dw_scheme from a NIfTI source's gradients).
    command : str
        The command line an MRtrix output's command_history records.

    Returns
    -------
    NiftiVolumeWriter or MrtrixVolumeWriter
    """
    dtype = np.dtype(dtype)
    if is_mif(path):
        if isinstance(source, MrtrixVolumes):
            entries = source.header.entries
            if dtype.itemsize > 1 and source.header.dtype.byteorder in "<>":
                dtype = dtype.newbyteorder(source.header.dtype.byteorder)
        else:
            entries = header_of_nifti(source.image, dtype)
        return MrtrixVolumeWriter(path, [*entries, *extra_lines], source.shape, dtype, scaling, command)
    template = source.image if isinstance(source, NiftiVolumes) else nifti_template(source)
    return NiftiVolumeWriter(path, template, dtype, scaling)


def gradient_paths(image):
    """The FSL gradient files named after an image: (its .bval, its .bvec)."""
    stem = image_stem(image.name)
    return image.with_name(stem + ".bval"), image.with_name(stem + ".bvec")


def read_gradients(source):
    """The b-values and vectors of a NIfTI image from its .bval and .bvec, or None when it has neither.

    Raises
    ------
    Failure
        Only one of the two files, either unreadable or not numbers, or counts that do not match the volumes.
    """
    bval, bvec = gradient_paths(source.path)
    found = [path for path in (bval, bvec) if path.exists()]
    if not found:
        return None
    if len(found) == 1:
        missing = bvec if found[0] == bval else bval
        raise Failure(f"{source.label} {source.path} has {found[0].name} but no {missing.name}")
    bvals, bvecs = _numbers(bval), _numbers(bvec)
    if bvecs.ndim == 2 and bvecs.shape[1] == 3 and bvecs.shape[0] != 3:
        bvecs = bvecs.T
    bvals = bvals.reshape(-1)
    if bvecs.ndim != 2 or bvecs.shape[0] != 3 or not bvals.size == bvecs.shape[1] == source.volumes:
        raise Failure(
            f"{bval.name} and {bvec.name} give {bvals.size} b-value(s) and vectors of shape {bvecs.shape}; "
            f"{source.label} {source.path} has {source.volumes} volume(s)"
        )
    return bvals, bvecs


def _numbers(path):
    try:
        text = read_bounded(path, MAX_SIDECAR_BYTES).decode("ascii")
        return np.array([[float(value) for value in line.split()] for line in text.splitlines() if line.strip()])
    except (NotRegularFile, TooLarge) as error:
        raise Failure(f"{path} {error}") from error
    except OSError as error:
        raise Failure(f"cannot read {path}: {error.strerror}") from error
    except (UnicodeDecodeError, ValueError):
        raise Failure(f"{path} does not hold rows of numbers") from None


def dw_scheme_of_nifti(source):
    """dw_scheme header lines for an MRtrix output of a NIfTI image, from its .bval and .bvec (none without).

    Raises
    ------
    Failure
        As read_gradients.
    """
    gradients = read_gradients(source)
    if gradients is None:
        return []
    return dw_scheme_lines(gradients_to_dw_scheme(*gradients, source.image.affine))


def gradients_of_mif(source):
    """FSL .bval and .bvec text for a NIfTI output of an MRtrix image, from its dw_scheme; None without one.

    Raises
    ------
    Failure
        A dw_scheme that is not one row of four numbers per volume.
    """
    rows = source.header.values("dw_scheme")
    if not rows:
        return None
    scheme = parse_dw_scheme(rows, f"{source.label} {source.path}")
    if len(scheme) != source.volumes:
        raise Failure(f"{source.label} {source.path} has {len(scheme)} dw_scheme rows for {source.volumes} volume(s)")
    bvals, bvecs = dw_scheme_to_gradients(scheme, source.affine)
    bval_text = " ".join(_short(value) for value in bvals) + "\n"
    bvec_text = "".join(" ".join(_short(value) for value in row) + "\n" for row in bvecs)
    return bval_text, bvec_text


def _short(value):
    value = float(np.round(value, 10)) + 0.0
    return str(int(value)) if value.is_integer() else repr(value)
