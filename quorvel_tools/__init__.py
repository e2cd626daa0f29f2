"""Command-line and example tools around the quorvel extension module, and the 3-D correction."""

from importlib.metadata import version

from quorvel_tools.unring3d import unring3d

__all__ = ["unring3d"]
__version__ = version("quorvel")
