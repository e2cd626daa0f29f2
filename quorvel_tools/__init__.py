"""Command-line and example tools around the quorvel extension module, and the 3-D correction.

The package is laid out by job: cli (the quorvel command), settings (what a correction runs with, decided once),
pipeline (one series from its files through the correction into its outputs), io (NIfTI streaming, sidecars,
outputs that appear whole), bids (whole datasets), report (HTML pages and pictures), and unring3d, the 3-D
correction.
"""

from importlib.metadata import version

from quorvel_tools.unring3d import unring3d

__all__ = ["__version__", "unring3d"]
__version__ = version("quorvel")
