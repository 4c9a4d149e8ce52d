"""Type information for the velmo_engine extension module."""

from collections.abc import Callable
from typing import Any, Literal, TypedDict, final

from typing_extensions import NotRequired

import numpy as np
from numpy.typing import NDArray

__all__ = ["Model", "__version__", "SOLVERS"]

__version__: str
SOLVERS: list[str]

_Vector = NDArray[np.float64]
_Matrix = NDArray[np.float64]
_Flag = bool | np.bool_
_Method = Literal["euler", "rk4", "rk45", "midpoint"]
# A callable (done, total), True for a bar (tqdm where installed), or None.
_Progress = Callable[[int, int], object] | bool | None

class _Stats(TypedDict):
    steps: int
    rhs_evals: int
    newton_iterations: int
    jacobian_evals: int
    rejected_steps: int
    method: _Method

class _SimulateResult(TypedDict):
    t: _Vector
    x: _Matrix
    u: _Matrix
    energy: _Vector
    supplied_power: _Vector
    outputs: _Matrix
    stats: _Stats

class _BatchResult(TypedDict):
    t: _Vector
    x: NDArray[np.float64]
    energy: _Matrix
    # with on_error="nan" only
    failed: NotRequired[NDArray[np.bool_]]
    errors: NotRequired[list[str | None]]

@final
class Model:
    """A compiled physical model, loaded from its JSON document, that runs as native code."""

    def __new__(cls, json: str) -> Model: ...
    @property
    def n_states(self) -> int: ...
    @property
    def n_inputs(self) -> int: ...
    @property
    def n_params(self) -> int: ...
    @property
    def output_names(self) -> list[str]: ...
    @property
    def params(self) -> _Vector: ...
    @params.setter
    def params(self, value: _Vector) -> None: ...
    @property
    def has_jacobian(self) -> bool: ...
    def rhs(self, x: _Vector, u: _Vector | None = None, t: float = 0.0) -> _Vector:
        """dx/dt at (x, u, t)."""
    def jacobian(self, x: _Vector, u: _Vector | None = None, t: float = 0.0) -> _Matrix:
        """d(dx/dt)/dx at (x, u, t), shape (n, n)."""
    def energy(self, x: _Vector) -> float:
        """Stored energy H(x)."""
    def grad_h(self, x: _Vector) -> _Vector:
        """grad H(x)."""
    def outputs(self, x: _Vector, u: _Vector | None = None, t: float = 0.0) -> _Vector:
        """Named outputs at (x, u, t)."""
    def port_outputs(self, x: _Vector, u: _Vector | None = None, t: float = 0.0) -> _Vector:
        """Port outputs y (the conjugate of each port's u)."""
    def supplied_power(self, x: _Vector, u: _Vector | None = None, t: float = 0.0) -> float:
        """Power entering through all ports at (x, u, t)."""
    def step(
        self,
        x: _Vector,
        u: _Vector | None,
        t: float,
        dt: float,
        method: str = "midpoint",
        rtol: float = 1e-8,
        atol: float = 1e-10,
        newton_tol: float = 1e-10,
        max_newton: int = 50,
    ) -> _Vector:
        """One integration step with a constant input."""
    def simulate(
        self,
        x0: _Vector,
        t: _Vector,
        u: _Matrix | None = None,
        method: str = "midpoint",
        interp: str = "hold",
        rtol: float = 1e-8,
        atol: float = 1e-10,
        newton_tol: float = 1e-10,
        max_newton: int = 50,
        record_outputs: _Flag = True,
        record_energy: _Flag = True,
        *,
        progress: _Progress = None,
    ) -> _SimulateResult:
        """Integrate over a time grid.

        ``u`` is ``(len(t), n_inputs)`` or ``None`` for zero inputs. Returns a
        dict with ``t``, ``x``, ``u``, ``energy``, ``supplied_power``,
        ``outputs`` and ``stats``.
        """
    def simulate_batch(
        self,
        x0s: _Matrix,
        t: _Vector,
        u: _Matrix | None = None,
        params: _Matrix | None = None,
        method: str = "midpoint",
        interp: str = "hold",
        rtol: float = 1e-8,
        atol: float = 1e-10,
        newton_tol: float = 1e-10,
        max_newton: int = 50,
        *,
        on_error: Literal["raise", "nan"] = "raise",
        progress: _Progress = None,
        max_threads: int | None = None,
    ) -> _BatchResult:
        """Many simulations in parallel: ``x0s`` is ``(N, n_states)``, ``params``
        optionally ``(N, n_params)``. Returns ``x`` of shape ``(N, len(t), n_states)``
        and ``energy`` of shape ``(N, len(t))``.
        """
    def __reduce__(self) -> tuple[type[Model], tuple[str], _Vector]:
        """Pickle support: the document text and the current parameter values."""
    def __setstate__(self, state: _Vector, /) -> None:
        """Sets the parameter values of an unpickled model, as assigning ``params`` does."""
    def __copy__(self) -> Model:
        """An independent model with the same document and parameters."""
    def __deepcopy__(self, memo: dict[int, Any], /) -> Model:
        """An independent model with the same document and parameters."""
