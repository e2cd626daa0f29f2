import numpy as np
import numpy.typing as npt

__version__: str

def unring3d(
    data: npt.ArrayLike,
    phase: npt.ArrayLike | None = None,
    minW: int = ...,
    maxW: int = ...,
    nsh: int = ...,
) -> tuple[np.ndarray, np.ndarray]: ...
