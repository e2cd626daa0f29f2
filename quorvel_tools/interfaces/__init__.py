"""quorvel unring in pipeline frameworks: a Nipype interface (Unring) and a Pydra task (UnringTask).

Each framework is imported only when its interface is first asked for, so either works without the other.
The Boutiques descriptors come from quorvel_tools.interfaces.boutiques.
"""

import importlib

# Each name, and the module that defines it.
_MODULES = {"Unring": "quorvel_tools.interfaces.unring", "UnringTask": "quorvel_tools.interfaces.pydra"}

__all__ = list(_MODULES)


def __getattr__(name):
    if name not in _MODULES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(_MODULES[name]), name)


def __dir__():
    return sorted([*globals(), *__all__])
