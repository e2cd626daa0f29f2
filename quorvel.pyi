import numpy as np
import numpy.typing as npt

def unring(
    data: npt.ArrayLike,
    phase: npt.ArrayLike = ...,
    minW: int = 1,
    maxW: int = 3,
    nsh: int = 20,
    pfv: float = 0.75,
    pfdimf: bool = True,
    phase_flag: bool = False,
) -> tuple[np.ndarray, np.ndarray]:
    """Process data with given parameters"""
