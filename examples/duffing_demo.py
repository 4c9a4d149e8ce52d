"""Duffing oscillator driven through its port, integrated with every solver.

Loads the shipped model document examples/models/duffing.json, drives the
force port with u(t) = F cos(w t) on 0..20 s, simulates once per method in
velmo_engine.SOLVERS and prints, per method, the step counters and the energy
balance

    H(T) - H(0)  =  int P dt  -  int c v^2 dt

where P = u * v is the supplied power recorded by the engine and v = p/m the
velocity. The residual of that balance measures how well each method keeps the
energy books. A plot of the states and the energy goes to
examples/output/duffing.png.

Run from anywhere:  .venv/bin/python examples/duffing_demo.py
Exits non-zero when a simulation fails or a result is inconsistent.
"""

from __future__ import annotations

import sys
import time
import traceback
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
MODEL_PATH = HERE / "models" / "duffing.json"
OUT_DIR = HERE / "output"
PLOT_PATH = OUT_DIR / "duffing.png"

# forcing and grid
FORCE = 0.5    # F
OMEGA = 1.2    # w, rad/s
T_END = 20.0
N_POINTS = 2001
X0 = np.array([1.0, 0.0])  # q, p

# methods whose energy books have to close to this fraction of the energy turned
# over (euler is first order and only reported)
BALANCE_RTOL = 1e-3
ACCURATE = {"rk4", "rk45", "midpoint"}


def trapezoid(y: np.ndarray, x: np.ndarray) -> float:
    return float(np.sum(0.5 * (y[1:] + y[:-1]) * np.diff(x)))


def stored_energy(x: np.ndarray, m: float, k: float, alpha: float) -> np.ndarray:
    q, p = x[:, 0], x[:, 1]
    return p * p / (2.0 * m) + 0.5 * k * q * q + 0.25 * alpha * q**4


def run_method(model, name: str, t: np.ndarray, u: np.ndarray, params: np.ndarray) -> dict:
    m, k, alpha, c = params
    t0 = time.perf_counter()
    res = model.simulate(X0, t, u, method=name, interp="linear")
    wall = time.perf_counter() - t0

    x, energy, power, outputs = res["x"], res["energy"], res["supplied_power"], res["outputs"]
    stats = res["stats"]
    problems = []
    if stats["method"] != name:
        problems.append(f"stats report method {stats['method']!r}")
    if x.shape != (len(t), 2) or energy.shape != (len(t),) or power.shape != (len(t),):
        problems.append(f"unexpected shapes x{x.shape} energy{energy.shape} power{power.shape}")
    if outputs.shape != (len(t), 3):
        problems.append(f"unexpected outputs shape {outputs.shape}")
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(energy)) and np.all(np.isfinite(power))):
        problems.append("non-finite values in the result")
    if name != "rk45" and stats["steps"] != len(t) - 1:
        problems.append(f"{stats['steps']} steps on a grid of {len(t)} points")
    if problems:
        raise RuntimeError(f"{name}: " + "; ".join(problems))

    v = x[:, 1] / m
    # the engine's recorded energy, power and outputs against the same formulas in numpy
    ref_energy = stored_energy(x, m, k, alpha)
    ref_power = res["u"][:, 0] * v
    ref_outputs = np.column_stack([x[:, 0], v, k * x[:, 0] + alpha * x[:, 0] ** 3])
    for label, got, want in (
        ("energy", energy, ref_energy),
        ("supplied_power", power, ref_power),
        ("outputs", outputs, ref_outputs),
    ):
        if not np.allclose(got, want, rtol=1e-12, atol=1e-12):
            err = np.max(np.abs(got - want))
            raise RuntimeError(f"{name}: recorded {label} differs from the model formula by {err:.3g}")

    d_h = float(energy[-1] - energy[0])
    w_in = trapezoid(power, t)
    w_diss = trapezoid(c * v * v, t)
    residual = d_h - (w_in - w_diss)
    scale = max(abs(w_in), abs(w_diss), abs(float(energy[0])), 1e-300)
    return {
        "name": name,
        "res": res,
        "stats": stats,
        "wall": wall,
        "h_end": float(energy[-1]),
        "d_h": d_h,
        "w_in": w_in,
        "w_diss": w_diss,
        "residual": residual,
        "rel_residual": abs(residual) / scale,
    }


def print_table(rows: list[dict], reference: dict) -> None:
    head = (
        f"{'method':<9}{'steps':>7}{'rhs_evals':>11}{'newton':>8}{'rejected':>9}"
        f"{'H(T)':>11}{'H(T)-H(0)':>12}{'int P dt':>11}{'int cv^2':>11}"
        f"{'residual':>11}{'max|dq|':>10}{'ms':>8}"
    )
    print(head)
    print("-" * len(head))
    q_ref = reference["res"]["x"][:, 0]
    for r in rows:
        s = r["stats"]
        dq = float(np.max(np.abs(r["res"]["x"][:, 0] - q_ref)))
        print(
            f"{r['name']:<9}{s['steps']:>7}{s['rhs_evals']:>11}{s['newton_iterations']:>8}"
            f"{s['rejected_steps']:>9}{r['h_end']:>11.6f}{r['d_h']:>12.6f}{r['w_in']:>11.6f}"
            f"{r['w_diss']:>11.6f}{r['residual']:>11.2e}{dq:>10.1e}{1e3 * r['wall']:>8.2f}"
        )
    print(
        "residual = (H(T)-H(0)) - (int P dt - int c v^2 dt), both integrals by the trapezoid "
        "rule on the grid;\nmax|dq| = largest deviation of q(t) from the rk45 run."
    )


def plot(rows: list[dict], t: np.ndarray, u: np.ndarray, params: np.ndarray) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    m, _, _, c = params
    fig, axes = plt.subplots(4, 1, figsize=(10, 11), sharex=True)
    styles = {"euler": ":", "rk4": "--", "rk45": "-", "midpoint": "-."}
    for r in rows:
        x = r["res"]["x"]
        ls = styles.get(r["name"], "-")
        axes[0].plot(t, x[:, 0], ls, lw=1.2, label=r["name"])
        axes[1].plot(t, x[:, 1], ls, lw=1.2, label=r["name"])
        axes[2].plot(t, r["res"]["energy"], ls, lw=1.2, label=r["name"])

    axes[0].set_ylabel("position q")
    axes[1].set_ylabel("momentum p")
    axes[2].set_ylabel("stored energy H")
    for ax in axes[:3]:
        ax.legend(loc="upper right", fontsize=8, ncol=4)

    # energy books of the midpoint run (the engine's default method)
    mid = next((r for r in rows if r["name"] == "midpoint"), rows[-1])
    x = mid["res"]["x"]
    energy = mid["res"]["energy"]
    power = mid["res"]["supplied_power"]
    v = x[:, 1] / m
    dt = np.diff(t)
    w_in = np.concatenate([[0.0], np.cumsum(0.5 * (power[1:] + power[:-1]) * dt)])
    diss = c * v * v
    w_diss = np.concatenate([[0.0], np.cumsum(0.5 * (diss[1:] + diss[:-1]) * dt)])
    ax = axes[3]
    ax.plot(t, energy - energy[0], lw=1.5, label="H(t) - H(0)")
    ax.plot(t, w_in - w_diss, "--", lw=1.5, label="int P dt - int c v^2 dt")
    ax.plot(t, w_in, lw=0.8, alpha=0.7, label="int P dt (supplied)")
    ax.plot(t, -w_diss, lw=0.8, alpha=0.7, label="-int c v^2 dt (dissipated)")
    ax.set_ylabel(f"energy balance ({mid['name']})")
    ax.set_xlabel("time t [s]")
    ax.legend(loc="upper left", fontsize=8, ncol=2)

    ax_u = axes[0].twinx()
    ax_u.plot(t, u[:, 0], color="0.6", lw=0.8)
    ax_u.set_ylabel("force u", color="0.4")

    for ax in axes:
        ax.grid(True, alpha=0.3)
    fig.suptitle(
        f"Duffing oscillator, u = {FORCE:g} cos({OMEGA:g} t), "
        f"params m, k, alpha, c = {', '.join(f'{p:g}' for p in params)}"
    )
    fig.tight_layout()
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    fig.savefig(PLOT_PATH, dpi=110)
    plt.close(fig)


def main() -> int:
    import velmo_engine as ve

    model = ve.Model(MODEL_PATH.read_text(encoding="utf-8"))
    params = model.params
    print(f"velmo_engine {ve.__version__}: {model!r}")
    print(f"model {MODEL_PATH}")
    print(f"params m, k, alpha, c = {params.tolist()}; outputs {model.output_names}")

    t = np.linspace(0.0, T_END, N_POINTS)
    # the forcing is smooth, so the engine interpolates it linearly between grid points
    u = (FORCE * np.cos(OMEGA * t))[:, None].copy()
    print(
        f"forcing u = {FORCE:g} cos({OMEGA:g} t) on {N_POINTS} points over 0..{T_END:g} s, "
        f"x0 = {X0.tolist()}, methods {list(ve.SOLVERS)}\n"
    )

    rows = [run_method(model, name, t, u, params) for name in ve.SOLVERS]
    reference = next((r for r in rows if r["name"] == "rk45"), rows[0])
    print_table(rows, reference)

    failed = [
        r["name"] for r in rows if r["name"] in ACCURATE and r["rel_residual"] > BALANCE_RTOL
    ]
    plot(rows, t, u, params)
    print(f"\nplot written to {PLOT_PATH}")

    if failed:
        print(
            f"FAILED: energy balance does not close to {BALANCE_RTOL:g} for {', '.join(failed)}",
            file=sys.stderr,
        )
        return 1
    print("energy balance closes for " + ", ".join(r["name"] for r in rows if r["name"] in ACCURATE))
    return 0


if __name__ == "__main__":
    try:
        status = main()
    except Exception:
        traceback.print_exc()
        print("FAILED", file=sys.stderr)
        status = 1
    sys.exit(status)
