"""Model.simulate_batch against the same runs made one by one with Model.simulate.

For every benchmark model (benchmarks/models/scenarios.json) and each of its
methods: 256 runs on the model's scenario grid and
inputs, each with its own initial state (the scenario's, perturbed) and its own
parameter row (the document's defaults, scaled by up to 5%). The batch runs
them on the engine's thread pool, in lockstep where the engine finds that it
pays; the serial loop sets the parameters and calls simulate once per run; the
batch is also timed with lockstep switched off (VELMO_LOCKSTEP=off, read by
the engine at every batch), so that its gain shows in the same run. The
share of lanes that left lockstep is reported by the core benchmark
lockstep_bench. Both are timed with time.perf_counter, best of a few
repetitions, alternating, and the batch results must equal the serial ones bit
for bit (states and energies). Before and after, a control outside the engine
shows how many processors the machine really gives to threads at the moment:
on a shared virtual machine two threads may run no faster than one.

A method is left out where the scenario does not list it (rk4 on the stiff
Van der Pol oscillator, whose steps diverge).

Run:  .venv/bin/python benchmarks/batch_vs_serial.py [--runs N] [--repeat R]
      [--model NAME ...] [--method NAME ...] [--decades D]
Exits non-zero when the batch and serial results differ.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "benchmarks" / "models"
# serial/batch wanted per method on this 2-core machine (none set for euler)
TARGET_SPEEDUP = {"rk4": 4.0, "rk45": 3.0, "midpoint": 3.0}
METHODS = ("euler", "rk4", "rk45", "midpoint")


class Case:
    """One model's scenario and its runs."""

    def __init__(self, ve, name: str, sc: dict, n_runs: int, decades: float = 0.0,
                 seed: int = 12345):
        self.name = name
        self.model = ve.Model((MODELS / sc["document"]).read_text(encoding="utf-8"))
        n = sc["n_points"]
        self.t = sc["t_end"] * np.arange(n, dtype=np.float64) / (n - 1)
        if self.model.n_inputs:
            amp, omega = np.asarray(sc["amp"]), np.asarray(sc["omega"])
            self.u = np.ascontiguousarray(amp[None, :] * np.sin(omega[None, :] * self.t[:, None]))
        else:
            self.u = None
        self.interp = sc["interp"]
        self.methods = [m for m in METHODS if m in sc["methods"]]
        rng = np.random.default_rng(seed)
        x0 = np.asarray(sc["x0"], dtype=np.float64)
        self.x0s = np.ascontiguousarray(
            x0 * rng.uniform(0.9, 1.1, (n_runs, x0.size)) + rng.uniform(-0.01, 0.01, (n_runs, x0.size)))
        p = np.asarray(self.model.params, dtype=np.float64)
        if decades > 0.0:
            # a sweep: runs that differ in length by up to 10^decades
            scale = 10.0 ** rng.uniform(-decades, 0.0, (n_runs, p.size))
        else:
            scale = rng.uniform(0.95, 1.05, (n_runs, p.size))
        self.params = np.ascontiguousarray(p * scale)

    def batch(self, method: str):
        return self.model.simulate_batch(self.x0s, self.t, self.u, self.params,
                                         method=method, interp=self.interp)

    def serial(self, method: str):
        n, n_t = self.x0s.shape[0], len(self.t)
        xs = np.empty((n, n_t, self.model.n_states))
        energies = np.empty((n, n_t))
        saved = self.model.params
        try:
            for i in range(n):
                self.model.params = self.params[i]
                res = self.model.simulate(self.x0s[i], self.t, self.u, method=method,
                                          interp=self.interp, record_outputs=False)
                xs[i] = res["x"]
                energies[i] = res["energy"]
        finally:
            self.model.params = saved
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


def parallel_capacity(workers: int, repeat: int = 3) -> float:
    """How much faster `workers` threads of plain arithmetic finish than one thread doing their work.

    A control outside the engine: SHA-256 of a buffer releases the GIL, so the
    threads run at once if the machine gives them the processors. On a shared
    virtual machine the host may not, and then no batch can gain either.
    """
    data = bytes(range(256)) * (1 << 17)  # 32 MiB

    def one() -> None:
        hashlib.sha256(data).digest()

    best = 0.0
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(workers):
            one()
        t1 = time.perf_counter()
        threads = [threading.Thread(target=one) for _ in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        t2 = time.perf_counter()
        best = max(best, (t1 - t0) / (t2 - t1))
    return best


def capacity_note(workers: int) -> str:
    return (f"{workers} threads of SHA-256 hashing run {parallel_capacity(workers):.2f}x as fast "
            f"as one (the most a batch can gain now)")


def differences(case: Case, batch, xs_serial, e_serial) -> list[str]:
    if batch["x"].shape != xs_serial.shape or batch["energy"].shape != e_serial.shape:
        return [f"shapes differ: batch x{batch['x'].shape} energy{batch['energy'].shape}, "
                f"serial x{xs_serial.shape} energy{e_serial.shape}"]
    out = []
    if not np.array_equal(batch["t"], case.t):
        out.append("batch t differs from the grid")
    # Bits, not values: array_equal would take -0.0 for 0.0 and fail on NaN.
    if batch["x"].tobytes() != xs_serial.tobytes():
        bad = np.flatnonzero(np.any(batch["x"].view(np.uint64) != xs_serial.view(np.uint64), axis=(1, 2)))
        out.append(f"states differ in {len(bad)} runs (first {bad[:5].tolist()})")
    if batch["energy"].tobytes() != e_serial.tobytes():
        out.append("energies differ")
    return out


def one_at_a_time(fn):
    """fn() with the batch's runs integrated one at a time."""
    saved = os.environ.get("VELMO_LOCKSTEP")
    os.environ["VELMO_LOCKSTEP"] = "off"
    try:
        return fn()
    finally:
        if saved is None:
            del os.environ["VELMO_LOCKSTEP"]
        else:
            os.environ["VELMO_LOCKSTEP"] = saved


def measure(case: Case, method: str, repeat: int) -> tuple[float, float, list[str]]:
    # warm up: the first batch creates the worker pool (and the lane code)
    case.model.simulate_batch(case.x0s[:8], case.t, case.u, case.params[:8],
                              method=method, interp=case.interp)
    serial, batched, single = Best(), Best(), Best()
    # serial and batch alternate, so that both see the same conditions when
    # something else runs on the machine meanwhile
    for _ in range(repeat):
        serial.time(lambda: case.serial(method))
        batched.time(lambda: case.batch(method))
        single.time(lambda: one_at_a_time(lambda: case.batch(method)))
    n = case.x0s.shape[0]
    # cpu/wall shows how many cores the call actually got: other load on the
    # machine shows up as a batch figure well below the worker count.
    for label, b in (("serial", serial), ("batch ", batched), ("batch, one at a time", single)):
        print(f"  {label}: {1e3 * b.wall:9.1f} ms ({1e3 * b.wall / n:.3f} ms per run; "
              f"cpu user {1e3 * b.user:.0f} ms, sys {1e3 * b.sys:.0f} ms, "
              f"cpu/wall {(b.user + b.sys) / b.wall:.2f})")
    xs_serial, e_serial = serial.result
    diffs = differences(case, batched.result, xs_serial, e_serial)
    diffs += [f"one at a time: {d}" for d in differences(case, single.result, xs_serial, e_serial)]
    return serial.wall / batched.wall, single.wall / batched.wall, diffs


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--model", nargs="*", help="models to run (default: all)")
    ap.add_argument("--method", nargs="*", choices=METHODS, help="methods (default: all)")
    ap.add_argument("--decades", type=float, default=0.0,
                    help="parameters scaled by 10^U(-D, 0) instead of 0.95-1.05: a sweep whose "
                         "runs differ in length (vdp_stiff: mu from 1 to 1000 with D = 3)")
    args = ap.parse_args()

    import velmo_engine as ve

    scenarios = json.loads((MODELS / "scenarios.json").read_text(encoding="utf-8"))
    names = args.model or list(scenarios)
    print(f"velmo_engine {ve.__version__}; os.cpu_count() = {os.cpu_count()}, usable cpus = "
          f"{len(os.sched_getaffinity(0)) if hasattr(os, 'sched_getaffinity') else '?'}")
    workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    print(f"{args.runs} runs per batch, best of {args.repeat}; before: {load_note()}; "
          f"{capacity_note(workers)}")

    table, failures = [], []
    for name in names:
        case = Case(ve, name, scenarios[name], args.runs, args.decades)
        for method in case.methods:
            if args.method and method not in args.method:
                continue
            print(f"{name} {method} ({len(case.t)} grid points, {case.model.n_states} states)")
            ratio, gain, diffs = measure(case, method, args.repeat)
            table.append((name, method, ratio, gain, not diffs))
            failures += [f"{name} {method}: {d}" for d in diffs]
    print(f"after: {load_note()}; {capacity_note(workers)}")

    print(f"\n{'model':16} {'method':9} {'serial/batch':>12} {'one-at-a-time/batch':>20}  same bits")
    for name, method, ratio, gain, same in table:
        target = TARGET_SPEEDUP.get(method)
        mark = "" if target is None or ratio >= target else f"  (below {target}x)"
        print(f"{name:16} {method:9} {ratio:11.2f}x {gain:19.2f}x  {'yes' if same else 'NO'}{mark}")
    for f in failures:
        print(f"FAILED: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
