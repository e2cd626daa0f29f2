import numpy as np
import numpy.typing as npt

__version__: str

def unring3d(
    data: npt.ArrayLike,
    phase: npt.ArrayLike | None = None,
    minW: int = 1,
    maxW: int = 3,
    nsh: int = 20,
) -> tuple[np.ndarray, np.ndarray]: ...
