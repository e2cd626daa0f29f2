"""Command-line and example tools around the quorvel extension module, and the 3-D correction.

The package is laid out by job: cli (the quorvel command), settings (what a correction runs with, decided once),
pipeline (one series from its files through the correction into its outputs), io (NIfTI streaming, sidecars,
outputs that appear whole), bids (whole datasets), report (HTML pages and pictures), and unring3d, the 3-D
correction.
"""

import sys
import types

__all__ = ["__version__", "unring3d"]


class _Package(types.ModuleType):
    """The package's names are loaded when first used, so that importing it is instant and the quorvel command
    catches Ctrl-C before it loads NumPy. unring3d stays the function although its module has the same name: the
    import system records the submodule here once it is loaded, and that is let go."""

    @property
    def unring3d(self):
        from quorvel_tools.unring3d import unring3d

        return unring3d

    @unring3d.setter
    def unring3d(self, submodule):
        pass

    @property
    def __version__(self):
        from importlib.metadata import version

        return version("quorvel")


sys.modules[__name__].__class__ = _Package
