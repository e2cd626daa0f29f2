"""Command-line and example tools around the quorvel extension module."""

from importlib.metadata import version

__version__ = version("quorvel")
