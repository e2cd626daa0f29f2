"""BIDS inheritance: the sidecars, .bval and .bvec files that apply to an image of a dataset.

A metadata file applies to an image when it lies in the image's folder or a folder above it, up to the dataset's
root, has the image's suffix and no entity the image lacks or has with another value. Sidecars are merged from the
root down, the nearest winning; of a .bval or .bvec the nearest applicable one is taken. Every entry point
(quorvel unring, the Nipype interface, quorvel bids) resolves metadata here, so all three give the same answer.
"""

import os
from pathlib import Path

from quorvel_tools.errors import Failure
from quorvel_tools.io.files import not_regular
from quorvel_tools.io.names import sidecar_path
from quorvel_tools.io.sidecar import read_sidecar

DESCRIPTION = "dataset_description.json"
# The kinds of file that pass their content on to the images below them.
INHERITED_EXTENSIONS = (".json", ".bval", ".bvec")


def name_parts(name):
    """A BIDS file name's entities, suffix and extension.

    Parameters
    ----------
    name : str
        sub-01_acq-b_dwi.nii.gz, dwi.json, …

    Returns
    -------
    entities : dict
        {"sub": "01", "acq": "b"}: every key-value part of the name before its suffix.
    suffix : str
        The last part before the first dot ("dwi").
    extension : str
        From the first dot on (".nii.gz"); "" for a name without one.
    """
    stem, dot, rest = name.partition(".")
    *parts, suffix = stem.split("_")
    entities = dict(part.split("-", 1) for part in parts if "-" in part)
    return entities, suffix, dot + rest


def applies(entities, image_entities):
    """Whether a metadata file with these entities applies to an image with those: it has none the image lacks or
    has with another value."""
    return all(image_entities.get(key) == value for key, value in entities.items())


def is_folder(entry):
    """Whether a folder entry is a folder, through links; a link that cannot be followed (a loop) is not."""
    try:
        return entry.is_dir()
    except OSError:
        return False


def dataset_root(image):
    """The root of the BIDS dataset an image lies in: the nearest folder above it that holds a
    dataset_description.json, up to the file system's root.

    Parameters
    ----------
    image : os.PathLike

    Returns
    -------
    pathlib.Path or None
        Absolute; None when the image lies in no dataset.
    """
    folder = Path(os.path.abspath(image)).parent
    for candidate in (folder, *folder.parents):
        if os.path.lexists(candidate / DESCRIPTION):
            return candidate
    return None


class Inheritance:
    """What the folders of one dataset pass on to its images, each folder listed once and each sidecar read once,
    however many images share them.

    Parameters
    ----------
    root : pathlib.Path
        The dataset's root, absolute.
    """

    def __init__(self, root):
        self.root = root
        self._folders = {}
        self._inherited_lists = {}
        self._sidecars = {}

    def add_folder(self, folder, names):
        """Records the files of a folder as a walk of the dataset found them, so that they are not listed again.

        Parameters
        ----------
        folder : pathlib.Path
            A folder of the dataset, absolute, as the images below it name it.
        names : iterable of str
            The names of the files in it; dotfiles are left out, as every BIDS reader leaves them.
        """
        candidates = {}
        for name in names:
            if name.startswith("."):
                continue
            entities, suffix, extension = name_parts(name)
            if extension in INHERITED_EXTENSIONS:
                candidates.setdefault((suffix, extension), []).append((entities, folder / name))
        # Within a level the file with fewer entities comes first, so that the more specific one wins.
        for found in candidates.values():
            found.sort(key=lambda candidate: (len(candidate[0]), candidate[1].name))
        self._folders[folder] = candidates

    def _candidates(self, folder, key):
        if folder not in self._folders:
            try:
                with os.scandir(folder) as entries:
                    names = [entry.name for entry in entries if not is_folder(entry)]
            except OSError:
                names = []
            self.add_folder(folder, names)
        return self._folders[folder].get(key, ())

    def _inherited(self, folder, key):
        """The candidates of one suffix and extension from the root down to folder, farthest first; each folder's
        list is made once, from its parent's, however many images lie below it."""
        found = self._inherited_lists.get((folder, key))
        if found is None:
            above = () if folder == self.root or folder == folder.parent else self._inherited(folder.parent, key)
            found = (*above, *self._candidates(folder, key))
            self._inherited_lists[(folder, key)] = found
        return found

    def applicable(self, image, extension):
        """The files of one extension that apply to an image, farthest first.

        Parameters
        ----------
        image : pathlib.Path
            An image of the dataset, absolute.
        extension : str
            ".json", ".bval" or ".bvec".

        Returns
        -------
        list of pathlib.Path
        """
        entities, suffix, _ = name_parts(image.name)
        return [path for found, path in self._inherited(image.parent, (suffix, extension)) if applies(found, entities)]

    def nearest(self, image, extension):
        """The applicable file of one extension nearest to the image (the most specific of its level), or None."""
        found = self.applicable(image, extension)
        return found[-1] if found else None

    def read(self, path):
        """A sidecar's fields, read once.

        Raises
        ------
        Failure
            When it cannot be read or holds no JSON object, naming it; the same each time it is asked for.
        """
        if path not in self._sidecars:
            try:
                fields = read_sidecar(path)
                if fields is None:
                    raise Failure(f"sidecar {path} {not_regular(path) or 'was removed while it was read'}")
                self._sidecars[path] = fields
            except Failure as error:
                self._sidecars[path] = error
        found = self._sidecars[path]
        if isinstance(found, Failure):
            raise Failure(str(found))
        return found

    def metadata(self, image):
        """An image's metadata, BIDS inheritance applied.

        Parameters
        ----------
        image : pathlib.Path
            An image of the dataset, absolute.

        Returns
        -------
        fields : dict or None
            None when no sidecar applies.
        sources : list of pathlib.Path
            The sidecars merged, farthest first.

        Raises
        ------
        Failure
            When one of those sidecars cannot be read or is not a JSON object, naming it.
        """
        sources = self.applicable(image, ".json")
        if not sources:
            return None, []
        fields = {}
        for path in sources:
            fields.update(self.read(path))
        return fields, sources


def applicable_sidecars(image):
    """The sidecars an image's settings may come from: inside a BIDS dataset every one that applies, farthest first;
    elsewhere the one beside it, whether or not it exists.

    Parameters
    ----------
    image : os.PathLike

    Returns
    -------
    list of pathlib.Path
    """
    root = dataset_root(image)
    if root is None:
        return [sidecar_path(image)]
    return Inheritance(root).applicable(Path(os.path.abspath(image)), ".json")


def companion_file(image, extension):
    """An image's .bval or .bvec: the one of its own name beside it, else inside a BIDS dataset the nearest that
    applies to it by inheritance.

    Parameters
    ----------
    image : os.PathLike
    extension : str
        ".bval" or ".bvec".

    Returns
    -------
    pathlib.Path or None
        None when it has none.
    """
    beside = sidecar_path(image).with_suffix(extension)
    if beside.exists():
        return beside
    root = dataset_root(image)
    return None if root is None else Inheritance(root).nearest(Path(os.path.abspath(image)), extension)


def files_read_beside(images, phases=()):
    """The files quorvel unring reads besides its images, for a pipeline's cache to hash: the sidecars of every
    image and phase image (present or not), and the .bval and .bvec of each image that has them.

    Parameters
    ----------
    images, phases : iterable of os.PathLike

    Returns
    -------
    list of pathlib.Path
    """
    images = list(images)
    read = [path for image in [*images, *phases] for path in applicable_sidecars(image)]
    companions = (companion_file(image, extension) for image in images for extension in (".bval", ".bvec"))
    return read + [path for path in companions if path is not None]


def metadata_for(image):
    """An image's metadata as every entry point reads it: inside a BIDS dataset (a dataset_description.json above
    it) BIDS inheritance applied from the dataset's root down; elsewhere the sidecar beside it.

    Parameters
    ----------
    image : os.PathLike

    Returns
    -------
    fields : dict or None
        None when no sidecar applies.
    sources : list of pathlib.Path
        The sidecars the fields came from, farthest first; empty when there are none.

    Raises
    ------
    Failure
        When a sidecar that applies cannot be read or is not a JSON object, naming it.
    """
    root = dataset_root(image)
    if root is None:
        beside = sidecar_path(image)
        fields = read_sidecar(beside)
        return fields, [] if fields is None else [beside]
    return Inheritance(root).metadata(Path(os.path.abspath(image)))
