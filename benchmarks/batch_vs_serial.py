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


def cpu_times() -> tuple[float, float]:
    """User and system CPU seconds of this process so far."""
    try:
        import resource
    except ImportError:  # not on Unix: all of it counts as user time
        return time.process_time(), 0.0
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime, r.ru_stime


class Best:
    """Best wall time over repeated calls, with the CPU times and result of that call."""

    def __init__(self) -> None:
        self.wall, self.user, self.sys, self.result = float("inf"), 0.0, 0.0, None

    def time(self, fn) -> None:
        u0, s0 = cpu_times()
        t0 = time.perf_counter()
        out = fn()
        wall = time.perf_counter() - t0
        u1, s1 = cpu_times()
        if wall < self.wall:
            self.wall, self.user, self.sys = wall, u1 - u0, s1 - s0
        self.result = out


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
    # serial and batch alternate, so that both see the same conditions when
    # something else runs on the machine meanwhile
    serial, batched = Best(), Best()
    for _ in range(args.repeat):
        serial.time(lambda: run_serial(model, x0s, t, u, params, args.method))
        batched.time(lambda: run_batch(model, x0s, t, u, params, args.method))
    print(f"after : {load_note()}")
    xs_serial, e_serial = serial.result
    batch = batched.result
    t_serial, t_batch = serial.wall, batched.wall

    # cpu/wall shows how many cores the call actually got: other load on the
    # machine shows up as a batch figure well below the worker count. System
    # time is mostly page faults on freshly allocated result memory.
    for label, b in (("serial", serial), ("batch ", batched)):
        wall, user, sys_ = b.wall, b.user, b.sys
        print(f"{label} : {1e3 * wall:9.2f} ms  ({1e3 * wall / args.runs:.3f} ms per run; "
              f"cpu user {1e3 * user:.0f} ms, sys {1e3 * sys_:.0f} ms, "
              f"cpu/wall {(user + sys_) / wall:.2f})")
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
