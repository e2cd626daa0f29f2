"""Nipype interfaces to the quorvel command, for Gibbs-ringing removal in Nipype workflows."""

try:
    import nipype  # noqa: F401
except ImportError as error:
    raise ImportError(
        "quorvel_tools.interfaces needs Nipype: pip install 'quorvel[nipype]' (or pip install nipype)"
    ) from error

from quorvel_tools.interfaces.unring import Unring

__all__ = ["Unring"]
