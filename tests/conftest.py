import sys
from pathlib import Path

import numpy as np
import pytest

# The tests run against the installed package: `python -m pytest` puts this source folder first on sys.path,
# and its quorvel_tools lacks the compiled modules that installing builds into the package.
SOURCE = Path(__file__).resolve().parent.parent
sys.path[:] = [entry for entry in sys.path if Path(entry or ".").resolve() != SOURCE]


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)
