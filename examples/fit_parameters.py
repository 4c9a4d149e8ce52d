"""Identify a Duffing oscillator's stiffness, hardening and damping from noisy
measurements, with exact sensitivities and with scipy's differences.

Loads the shipped model document examples/models/duffing.json (states q, p;
parameters m, k, alpha, c), drives it through its force port with
u(t) = F cos(w t), and makes synthetic measurements of its outputs "position"
and "velocity" every 0.1 s over 20 s: a tightly solved trajectory at the true
parameters plus Gaussian noise of known size. Then it recovers k, alpha and c
(the mass is taken as known) from a wrong start with
scipy.optimize.least_squares, four ways:

    method   jacobian
    rk4      exact, from Model.simulate_sensitivities
    rk4      scipy's own forward differences ("2-point")
    rk45     exact, from Model.simulate_sensitivities
    rk45     scipy's own forward differences ("2-point")

and prints for each the recovered values with their standard errors, the
number of engine runs (residual evaluations, Jacobian evaluations, and the
simulate calls scipy's differences took), and the time. A plot of the data
and the fits goes to examples/output/fit_parameters.png.

With rk45, differenced runs take different step sequences, so differences of
them are noise at the level of the tolerance over the difference step: the
exact derivative, of each accepted step as taken, does not have that noise.

Run from anywhere:  .venv/bin/python examples/fit_parameters.py
Exits non-zero when a fit with exact sensitivities does not recover the true
parameters within four standard errors.
"""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from scipy.optimize import least_squares

import velmo_engine

HERE = Path(__file__).resolve().parent
MODEL_PATH = HERE / "models" / "duffing.json"
OUT_DIR = HERE / "output"
PLOT_PATH = OUT_DIR / "fit_parameters.png"

FORCE, OMEGA = 0.5, 1.2  # u(t) = F cos(w t)
T_END, N_POINTS = 20.0, 201
X0 = np.array([1.0, 0.0])
TRUE = {"m": 1.0, "k": 1.0, "alpha": 0.5, "c": 0.1}
FITTED = ["k", "alpha", "c"]  # the mass is known
START = np.array([0.6, 0.2, 0.3])
SIGMA = 0.01  # standard deviation of the measurement noise
OUTPUTS = ["position", "velocity"]
# rk45 as a user would set it for a fit: tighter than the noise, far looser
# than the difference step.
RK45_TOLERANCES = {"rtol": 1e-6, "atol": 1e-9}
SEED = 20261217
# A fit "within the noise" lands this many standard errors from the truth at most.
WITHIN = 4.0

PARAM_NAMES = list(TRUE)


@dataclass
class Fit:
    method: str
    jacobian: str
    values: np.ndarray
    errors: np.ndarray
    cost: float
    residual_runs: int
    jacobian_runs: int
    difference_runs: int
    seconds: float
    status: str
    curves: np.ndarray


class Problem:
    """The weighted residuals of one method, and their Jacobian from the engine."""

    def __init__(self, model, t, u, data, method, options):
        self.model, self.t, self.u, self.data = model, t, u, data
        self.method, self.options = method, options
        self.columns = [PARAM_NAMES.index(name) for name in FITTED]
        self.outputs = [model.output_names.index(name) for name in OUTPUTS]
        self.residual_runs = self.jacobian_runs = 0

    def _set(self, theta):
        params = np.array([TRUE[name] for name in PARAM_NAMES])
        params[self.columns] = theta
        self.model.params = params

    def curves(self, theta):
        self._set(theta)
        r = self.model.simulate(X0, self.t, self.u, method=self.method, interp="linear",
                                record_energy=False, **self.options)
        return r["outputs"][:, self.outputs]

    def residuals(self, theta):
        self.residual_runs += 1
        return ((self.curves(theta) - self.data) / SIGMA).ravel()

    def jacobian(self, theta):
        self.jacobian_runs += 1
        self._set(theta)
        r = self.model.simulate_sensitivities(X0, self.t, self.u, method=self.method,
                                              interp="linear", wrt="params", **self.options)
        d = r["doutputs_dp"][:, self.outputs, :][:, :, self.columns]
        return d.reshape(-1, len(self.columns)) / SIGMA


def measurements(model, t, u, rng):
    """The outputs at the true parameters, solved far tighter than any fit, plus noise."""
    model.params = np.array([TRUE[name] for name in PARAM_NAMES])
    r = model.simulate(X0, t, u, method="rk45", interp="linear", rtol=1e-12, atol=1e-14)
    clean = r["outputs"][:, [model.output_names.index(name) for name in OUTPUTS]]
    return clean + rng.normal(0.0, SIGMA, clean.shape)


def fit(model, t, u, data, method, jacobian, options) -> Fit:
    problem = Problem(model, t, u, data, method, options)
    jac = problem.jacobian if jacobian == "exact" else "2-point"
    start = time.perf_counter()
    result = least_squares(problem.residuals, START, jac=jac, bounds=(0.0, np.inf),
                           x_scale="jac", xtol=1e-10, ftol=1e-10, gtol=1e-10, max_nfev=200)
    seconds = time.perf_counter() - start
    # Differences run the residuals besides the evaluations scipy counts.
    difference_runs = problem.residual_runs - result.nfev
    # Standard errors from the exact Jacobian at the answer, whichever fit found it.
    j = problem.jacobian(result.x)
    errors = np.sqrt(np.diag(np.linalg.inv(j.T @ j)))
    return Fit(method, jacobian, result.x, errors, float(result.cost), result.nfev, result.njev,
               difference_runs, seconds, result.message, problem.curves(result.x))


def report(fits: list[Fit]) -> None:
    head = f"{'method':<7}{'jacobian':<10}" + "".join(f"{n:>24}" for n in FITTED)
    head += f"{'cost':>10}{'residuals':>11}{'jacobians':>11}{'diff runs':>11}{'time s':>9}"
    print(head)
    truth = f"{'true':<17}" + "".join(f"{TRUE[n]:>24.6f}" for n in FITTED)
    print(truth)
    for f in fits:
        cells = "".join(f"{f'{v:.6f} +- {e:.6f}':>24}" for v, e in zip(f.values, f.errors))
        print(f"{f.method:<7}{f.jacobian:<10}{cells}{f.cost:>10.2f}{f.residual_runs:>11}"
              f"{f.jacobian_runs:>11}{f.difference_runs:>11}{f.seconds:>9.3f}")
    print()
    for f in fits:
        print(f"{f.method} {f.jacobian}: {f.status}")


def plot(t, data, fits: list[Fit]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(OUTPUTS), 1, figsize=(10, 6), sharex=True)
    for i, (ax, name) in enumerate(zip(axes, OUTPUTS)):
        ax.plot(t, data[:, i], ".", color="0.5", markersize=3, label="measured")
        for f in fits:
            style = "-" if f.jacobian == "exact" else "--"
            ax.plot(t, f.curves[:, i], style, linewidth=1.2, label=f"{f.method}, {f.jacobian} jacobian")
        ax.set_ylabel(name)
    axes[0].legend(loc="upper right", fontsize=8)
    axes[-1].set_xlabel("t [s]")
    fig.suptitle("Duffing oscillator: k, alpha, c fitted to noisy measurements")
    fig.tight_layout()
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    fig.savefig(PLOT_PATH, dpi=110)
    plt.close(fig)


def main() -> int:
    model = velmo_engine.Model(MODEL_PATH.read_text())
    t = np.linspace(0.0, T_END, N_POINTS)
    u = (FORCE * np.cos(OMEGA * t))[:, None]
    data = measurements(model, t, u, np.random.default_rng(SEED))

    fits = []
    for method, options in (("rk4", {}), ("rk45", RK45_TOLERANCES)):
        for jacobian in ("exact", "2-point"):
            fits.append(fit(model, t, u, data, method, jacobian, options))
    report(fits)
    plot(t, data, fits)
    print(f"plot written to {PLOT_PATH}")

    truth = np.array([TRUE[name] for name in FITTED])
    failed = [f for f in fits if f.jacobian == "exact"
              and not np.all(np.abs(f.values - truth) <= WITHIN * f.errors)]
    for f in failed:
        print(f"{f.method} with exact sensitivities missed the true parameters", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
