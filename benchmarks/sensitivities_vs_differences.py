"""Model.simulate_sensitivities against the n_params + 1 simulate calls of forward differences.

For every benchmark model (benchmarks/models/scenarios.json) and each of its
methods, on the scenario's grid and inputs:

- "exact": one simulate_sensitivities call with every parameter direction
  (wrt="params"), which also gives the trajectory and its outputs;
- "differences": what a user does without it, one simulate call at the
  parameters and one per parameter with that parameter moved by a forward
  difference step (outputs recorded, energy not, as in the exact call).

Both are timed in the calling thread's CPU time (the engine runs a single
run on the calling thread), best of a few repetitions, alternating, so that
both meet the same slow spells of a shared machine. Printed per row: the two
times, their ratio (differences / exact: above 1 the exact derivatives are the
faster), the cost of one direction (exact time less one simulate call, per
parameter, in simulate calls), the largest gap between the differences and the
exact derivatives relative to the largest derivative, and the library
functions the document calls. The exact call's "x" must equal simulate's bits.

Run:  .venv/bin/python benchmarks/sensitivities_vs_differences.py [--repeat R]
      [--model NAME ...] [--method NAME ...]
Exits non-zero when a trajectory of simulate_sensitivities differs from simulate's.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "benchmarks" / "models"
# Operators whose machine code calls a library function.
CALLS = ("exp", "log", "tanh", "sin", "cos", "sign", "pow", "pw")


class Case:
    def __init__(self, ve, name: str, sc: dict):
        self.name = name
        text = (MODELS / sc["document"]).read_text(encoding="utf-8")
        self.model = ve.Model(text)
        self.calls = sorted({op for op in re.findall(r'"([a-z]+)"', text) if op in CALLS})
        n = sc["n_points"]
        self.t = sc["t_end"] * np.arange(n, dtype=np.float64) / (n - 1)
        if self.model.n_inputs:
            amp, omega = np.asarray(sc["amp"]), np.asarray(sc["omega"])
            self.u = np.ascontiguousarray(amp[None, :] * np.sin(omega[None, :] * self.t[:, None]))
        else:
            self.u = None
        self.interp = sc["interp"]
        self.x0 = np.asarray(sc["x0"], dtype=np.float64)
        self.methods = sc["methods"]
        self.p = np.array(self.model.params, dtype=np.float64)

    def exact(self, method: str):
        return self.model.simulate_sensitivities(self.x0, self.t, self.u, method=method,
                                                 interp=self.interp, wrt="params")

    def run(self, method: str, params: np.ndarray):
        self.model.params = params
        return self.model.simulate(self.x0, self.t, self.u, method=method, interp=self.interp,
                                   record_energy=False)

    def differences(self, method: str):
        """Forward differences of x in every parameter: (T, n_states, n_params)."""
        try:
            base = self.run(method, self.p)["x"]
            columns = []
            for j in range(self.p.size):
                q = self.p.copy()
                h = np.sqrt(np.finfo(float).eps) * max(1.0, abs(q[j]))
                q[j] += h
                columns.append((self.run(method, q)["x"] - base) / (q[j] - self.p[j]))
        finally:
            self.model.params = self.p
        return base, np.stack(columns, axis=-1)


class Best:
    def __init__(self) -> None:
        self.seconds, self.result = float("inf"), None

    def time(self, fn) -> None:
        t0 = time.thread_time()
        out = fn()
        self.seconds = min(self.seconds, time.thread_time() - t0)
        self.result = out


def measure(case: Case, method: str, repeat: int):
    exact, diffs, single = Best(), Best(), Best()
    for _ in range(repeat):
        exact.time(lambda: case.exact(method))
        diffs.time(lambda: case.differences(method))
        single.time(lambda: case.run(method, case.p))
    r = exact.result
    same = r["x"].tobytes() == single.result["x"].tobytes()
    base, fd = diffs.result
    scale = np.max(np.abs(r["dx_dp"]))
    gap = np.max(np.abs(fd - r["dx_dp"])) / scale if scale > 0 else float("nan")
    n_params = case.p.size
    per_direction = (exact.seconds - single.seconds) / n_params / single.seconds
    return exact.seconds, diffs.seconds, per_direction, gap, same


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--model", nargs="*", help="models to run (default: all)")
    ap.add_argument("--method", nargs="*", help="methods (default: each scenario's)")
    args = ap.parse_args()

    import velmo_engine as ve

    scenarios = json.loads((MODELS / "scenarios.json").read_text(encoding="utf-8"))
    print(f"velmo_engine {ve.__version__}; times are thread CPU times, best of {args.repeat}")
    print(f"{'model':<15}{'method':<9}{'states':>7}{'params':>7}{'exact ms':>10}"
          f"{'diffs ms':>10}{'diffs/exact':>12}{'per dir':>9}{'fd gap':>9}  calls")
    failures = []
    for name in args.model or list(scenarios):
        case = Case(ve, name, scenarios[name])
        for method in case.methods:
            if args.method and method not in args.method:
                continue
            exact, diffs, per_direction, gap, same = measure(case, method, args.repeat)
            if not same:
                failures.append(f"{name} {method}: x differs from simulate's")
            print(f"{name:<15}{method:<9}{case.model.n_states:>7}{case.p.size:>7}"
                  f"{1e3 * exact:>10.1f}{1e3 * diffs:>10.1f}{diffs / exact:>12.2f}"
                  f"{per_direction:>9.2f}{gap:>9.1e}  {' '.join(case.calls) or '-'}", flush=True)
    print("per dir: the exact call's cost beyond one simulate, per parameter, in simulate calls "
          "(differences cost 1); fd gap: largest |differences - exact| over the largest |exact|")
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
