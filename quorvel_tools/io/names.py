"""The names of image files: the suffixes quorvel reads and writes, an image's stem, and the sidecar beside it."""

from pathlib import Path

NIFTI_SUFFIXES = (".nii", ".nii.gz")


def nifti_stem(name):
    """A NIfTI file's name without .nii.gz or .nii, or None for another name."""
    for suffix in (".nii.gz", ".nii"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return None


def full_suffix(path):
    """The whole extension of a file's name, .nii.gz for a compressed image, which writers pick the format from."""
    return ".nii.gz" if Path(path).name.endswith(".nii.gz") else Path(path).suffix


def sidecar_path(image_path):
    """The BIDS sidecar beside an image: the same name with .json in place of .nii or .nii.gz."""
    stem = nifti_stem(Path(image_path).name)
    if stem is not None:
        return Path(image_path).with_name(stem + ".json")
    return Path(image_path).with_suffix(".json")
