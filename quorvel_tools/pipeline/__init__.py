"""One series from its files into its outputs: the files and their checks (files), opening and running a series
(series: a reader yields the volumes, each is corrected, writers take them as they come), and quorvel unring
itself (image)."""

from quorvel_tools.pipeline.files import Inputs, Outputs, check_outputs, check_part
from quorvel_tools.pipeline.image import unring_image, with_metadata
from quorvel_tools.pipeline.series import OpenSeries, notice, open_series, prepare, run_series, settle

__all__ = [
    "Inputs",
    "OpenSeries",
    "Outputs",
    "check_outputs",
    "check_part",
    "notice",
    "open_series",
    "prepare",
    "run_series",
    "settle",
    "unring_image",
    "with_metadata",
]
