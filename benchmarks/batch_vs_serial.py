"""Model.simulate_batch against the same runs made one by one with Model.simulate.

256 runs of the Duffing model (examples/models/duffing.json), each with its own
initial state and parameter row, on one shared forcing and time grid. The batch
runs them on the engine's thread pool; the serial loop sets the parameters and
calls simulate once per run. Both are timed with time.perf_counter, best of a
few repetitions, and the batch results must equal the serial ones bit for bit.

Run:  .venv/bin/python benchmarks/batch_vs_serial.py [--runs N] [--points T]
      [--t-end S] [--method NAME] [--repeat R]
Exits non-zero when the batch and serial results differ.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
MODEL_PATH = ROOT / "examples" / "models" / "duffing.json"
TARGET_SPEEDUP = 1.8


def make_runs(n_runs: int, n_params: int, seed: int = 12345) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x0s = np.column_stack([
        rng.uniform(-1.5, 1.5, n_runs),   # q0
        rng.uniform(-1.0, 1.0, n_runs),   # p0
    ])
    params = np.column_stack([
        rng.uniform(0.8, 1.2, n_runs),    # m
        rng.uniform(0.5, 1.5, n_runs),    # k
        rng.uniform(0.0, 1.0, n_runs),    # alpha
        rng.uniform(0.02, 0.2, n_runs),   # c
    ])
    assert params.shape[1] == n_params
    return np.ascontiguousarray(x0s), np.ascontiguousarray(params)


def run_batch(model, x0s, t, u, params, method):
    return model.simulate_batch(x0s, t, u, params, method=method, interp="linear")


def run_serial(model, x0s, t, u, params, method):
    n, n_t = x0s.shape[0], len(t)
    xs = np.empty((n, n_t, model.n_states))
    energies = np.empty((n, n_t))
    saved = model.params
    try:
        for i in range(n):
            model.params = params[i]
            res = model.simulate(x0s[i], t, u, method=method, interp="linear", record_outputs=False)
            xs[i] = res["x"]
            energies[i] = res["energy"]
    finally:
        model.params = saved
    return xs, energies


def best_of(fn, repeat: int) -> tuple[float, float, object]:
    """Best wall time of `repeat` calls, the process CPU time of that call, and its result."""
    best, best_cpu, out = float("inf"), 0.0, None
    for _ in range(repeat):
        c0 = time.process_time()
        t0 = time.perf_counter()
        out = fn()
        wall = time.perf_counter() - t0
        if wall < best:
            best, best_cpu = wall, time.process_time() - c0
    return best, best_cpu, out


def load_note() -> str:
    try:
        return "load average %.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "load average unknown"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=256)
    ap.add_argument("--points", type=int, default=10000)
    ap.add_argument("--t-end", type=float, default=100.0)
    ap.add_argument("--method", default="midpoint")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    import velmo_engine as ve

    model = ve.Model(MODEL_PATH.read_text(encoding="utf-8"))
    t = np.linspace(0.0, args.t_end, args.points)
    u = (0.5 * np.cos(1.2 * t))[:, None].copy()
    x0s, params = make_runs(args.runs, model.n_params)

    print(f"velmo_engine {ve.__version__}, {model!r}")
    print(f"os.cpu_count() = {os.cpu_count()}, "
          f"usable cpus = {len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else '?'}")
    print(f"{args.runs} runs x {args.points} grid points, method {args.method}, "
          f"best of {args.repeat}")

    # warm up: the first batch creates the worker pool
    run_batch(model, x0s[:4], t, u, params[:4], args.method)
    run_serial(model, x0s[:4], t, u, params[:4], args.method)

    print(f"before: {load_note()}")
    t_serial, c_serial, (xs_serial, e_serial) = best_of(
        lambda: run_serial(model, x0s, t, u, params, args.method), args.repeat)
    t_batch, c_batch, batch = best_of(
        lambda: run_batch(model, x0s, t, u, params, args.method), args.repeat)
    print(f"after : {load_note()}")

    # cpu/wall shows how many cores the call actually got (other load on the
    # machine shows up as a batch figure well below the worker count)
    print(f"serial : {1e3 * t_serial:9.2f} ms  ({1e3 * t_serial / args.runs:.3f} ms per run, "
          f"cpu/wall {c_serial / t_serial:.2f})")
    print(f"batch  : {1e3 * t_batch:9.2f} ms  ({1e3 * t_batch / args.runs:.3f} ms per run, "
          f"cpu/wall {c_batch / t_batch:.2f})")
    ratio = t_serial / t_batch
    print(f"serial/batch = {ratio:.2f}x "
          f"({'meets' if ratio >= TARGET_SPEEDUP else 'below'} the {TARGET_SPEEDUP}x target)")

    ok = True
    if batch["x"].shape != xs_serial.shape or batch["energy"].shape != e_serial.shape:
        print(f"FAILED: shapes differ: batch x{batch['x'].shape} energy{batch['energy'].shape}, "
              f"serial x{xs_serial.shape} energy{e_serial.shape}", file=sys.stderr)
        return 1
    if not np.array_equal(batch["t"], t):
        print("FAILED: batch t differs from the grid", file=sys.stderr)
        ok = False
    if not np.array_equal(batch["x"], xs_serial):
        bad = np.flatnonzero(np.any(batch["x"] != xs_serial, axis=(1, 2)))
        print(f"FAILED: batch states differ from serial ones in {len(bad)} runs "
              f"(first {bad[:5].tolist()}, max diff {np.max(np.abs(batch['x'] - xs_serial)):.3g})",
              file=sys.stderr)
        ok = False
    if not np.array_equal(batch["energy"], e_serial):
        print(f"FAILED: batch energies differ from serial ones "
              f"(max diff {np.max(np.abs(batch['energy'] - e_serial)):.3g})", file=sys.stderr)
        ok = False
    if ok:
        print("batch results equal the serial ones (np.array_equal on x and energy)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
