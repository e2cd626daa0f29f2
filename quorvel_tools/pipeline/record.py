"""What an output's sidecar records: the input's metadata carried forward, what quorvel did and to which inputs.
quorvel bids writes it beside every derivative and quorvel unring beside OUT, the same record in both."""

import hashlib
import os

from quorvel_tools import __version__
from quorvel_tools.errors import Failure
from quorvel_tools.io.files import NotRegularFile, open_regular

# The output sidecar's key for what quorvel did: version, settings, the inputs they were applied to, the sources of
# the copies, the sizes of the outputs.
RECORD_KEY = "QuorvelUnring"

# Source metadata an output's sidecar leaves out: IntendedFor names files by paths relative to the input's dataset,
# which do not exist beside the output. A derivative's sidecar that still has it is brought up to date like an added
# field.
DROPPED_FIELDS = ("IntendedFor",)

# The Description of every corrected image.
DERIVATIVE_DESCRIPTION = "Gibbs ringing removed by quorvel (local subvoxel shifts)"


def input_state(path, content=True):
    """Size, modification time and, with content, the SHA-256 of a file: what its output records of it.

    Raises
    ------
    Failure
        When the file is not a regular file (it was one when the run was planned), naming it.
    """
    if not content:
        status = os.stat(path)
        return {"Size": status.st_size, "ModificationTimeNs": status.st_mtime_ns}
    try:
        handle = open_regular(path)
    except NotRegularFile as error:
        raise Failure(f"{path} {error}") from None
    # The size and time of the bytes hashed, through the same descriptor.
    with handle:
        status = os.fstat(handle.fileno())
        digest = hashlib.file_digest(handle, "sha256")
    return {"Size": status.st_size, "ModificationTimeNs": status.st_mtime_ns, "SHA256": digest.hexdigest()}


def correction_record(settings, states, with_phase=False, grid=None, chosen=None):
    """What quorvel did to which inputs.

    Parameters
    ----------
    settings : Settings
    states : list of dict
        input_state of the image, and of the second image of a pair.
    with_phase : bool
        The series has a separate phase image: the record says the phase units used and what decided them.
    grid : SeriesGrid or None
        The grid the series was acquired on, once the correction has found it; the inputs and the settings decide
        it, so it is never compared.
    chosen : str or None
        The line saying what the metadata chose, and from which files.

    Returns
    -------
    dict
    """
    record = {"Version": __version__, "Settings": settings.as_record(with_phase), "Input": states[0]}
    if len(states) > 1:
        record["PairedInput"] = states[1]
    if grid is not None:
        record["AcquiredGrid"] = grid.as_record()
    if chosen is not None:
        record["SettingsFrom"] = chosen
    return record


def output_sidecar(metadata, sources, record, phase_units=None):
    """An output's sidecar: the source metadata, what a BIDS derivative needs, the inputs' URIs, and the record.

    quorvel does not skull-strip, so the input's SkullStripped stands, else false; a phase says its units as
    written, rad or (scanner units) arbitrary."""
    kept = {key: value for key, value in metadata.items() if key not in DROPPED_FIELDS}
    fields = {"SkullStripped": False, **kept, "Description": DERIVATIVE_DESCRIPTION}
    if phase_units is not None:
        fields["Units"] = "rad" if phase_units == "radians" else "arbitrary"
    return {**fields, "Sources": list(sources), RECORD_KEY: record}
