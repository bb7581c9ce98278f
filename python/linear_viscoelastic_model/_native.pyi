# Type stub of the compiled core (_native.cpp).  Private: the package's
# modules are its only callers, and they check and convert every argument.
from typing import Callable, Optional

import numpy as np
import numpy.typing as npt

def usable_cpus() -> int: ...
def reader_of_variable(name: str) -> Callable[[], Optional[bytes]]: ...
def advance_unit_responses(strain: npt.NDArray[np.float64], time: npt.NDArray[np.float64],
                           taus: npt.NDArray[np.float32], state: npt.NDArray[np.float64],
                           first: int, out: npt.NDArray[np.float64], threads: int) -> None: ...

class Library:
    def __init__(self, path: str) -> None: ...
    @property
    def path(self) -> str: ...
    def try_stress(self, strain: object, time: object, viscosity: object, modulus: object,
                   strict: bool = ...) -> Optional[npt.NDArray[np.float64]]: ...
    def stress_into(self, strain: npt.NDArray[np.float64], time: npt.NDArray[np.float64],
                    viscosity: npt.NDArray[np.float32], modulus: npt.NDArray[np.float32],
                    out: npt.NDArray[np.float64], threads: int) -> None: ...
    def maxwell_stress_into(self, strain: npt.NDArray[np.float64], time: npt.NDArray[np.float64],
                            taus: npt.NDArray[np.float32], moduli: npt.NDArray[np.float64],
                            equilibrium: float, out: npt.NDArray[np.float64],
                            threads: int) -> None: ...
    def maxwell_strain_into(self, stress: npt.NDArray[np.float64], time: npt.NDArray[np.float64],
                            taus: npt.NDArray[np.float32], moduli: npt.NDArray[np.float64],
                            equilibrium: float, out: npt.NDArray[np.float64],
                            threads: int) -> None: ...
