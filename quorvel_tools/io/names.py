"""The names of image files: the suffixes quorvel reads and writes, an image's stem, and the sidecar beside it."""

from pathlib import Path

NIFTI_SUFFIXES = (".nii", ".nii.gz")
MIF_SUFFIXES = (".mif", ".mif.gz")
IMAGE_SUFFIXES = NIFTI_SUFFIXES + MIF_SUFFIXES
# As messages list them: ".nii, .nii.gz, .mif or .mif.gz".
SUFFIX_NAMES = ", ".join(IMAGE_SUFFIXES[:-1]) + f" or {IMAGE_SUFFIXES[-1]}"


def nifti_stem(name):
    """A NIfTI file's name without .nii.gz or .nii, or None for another name."""
    for suffix in (".nii.gz", ".nii"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return None


def mif_stem(name):
    """An MRtrix image's name without .mif.gz or .mif, or None for another name."""
    for suffix in (".mif.gz", ".mif"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return None


def is_mif(path):
    """Whether a path names an MRtrix image (.mif or .mif.gz)."""
    return Path(path).name.endswith(MIF_SUFFIXES)


def image_stem(name):
    """An image's name without its format's suffix (.nii.gz, .nii, .mif.gz, .mif), or None for another name."""
    stem = nifti_stem(name)
    return stem if stem is not None else mif_stem(name)


def full_suffix(path):
    """The whole extension of a file's name, .nii.gz or .mif.gz for a compressed image, which writers pick the
    format from."""
    path = path if isinstance(path, Path) else Path(path)
    for suffix in (".nii.gz", ".mif.gz"):
        if path.name.endswith(suffix):
            return suffix
    return path.suffix


def sidecar_path(image_path):
    """The sidecar beside an image: the same name with .json in place of .nii, .nii.gz, .mif or .mif.gz."""
    image_path = image_path if isinstance(image_path, Path) else Path(image_path)
    stem = image_stem(image_path.name)
    if stem is not None:
        return image_path.with_name(stem + ".json")
    return image_path.with_suffix(".json")
