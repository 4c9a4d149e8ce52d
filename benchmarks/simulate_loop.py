"""A loop of Model.simulate calls, as a parameter sweep makes them: time and page faults per call.

For every benchmark model (benchmarks/models/scenarios.json) and each of its
methods, the same simulate call repeated as a sweep makes it: each call builds
its own initial state and input rows, and each result is dropped before the
next, with recording on (the default) and off. Reports the best time per call
over a few repetitions and the minor page faults per call: a loop whose
results take new pages from the system every time shows tens to hundreds of
faults per call. Whether the C library gives freed memory back to the system
depends on the state of its heap, so the figures depend on what the process
allocated before.

Run:  .venv/bin/python benchmarks/simulate_loop.py [--calls N] [--repeat R]
      [--model NAME ...] [--method NAME ...]
"""

from __future__ import annotations

import argparse
import json
import resource
import sys
import time

import numpy as np

from batch_vs_serial import MODELS, Case, load_note


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def per_call(case: Case, sc: dict, method: str, record: bool, calls: int, repeat: int):
    def call():
        x0 = np.asarray(sc["x0"], dtype=np.float64)
        u = None
        if case.model.n_inputs:
            u = np.asarray(sc["amp"]) * np.sin(np.asarray(sc["omega"]) * case.t[:, None])
        case.model.simulate(x0, case.t, u, method=method, interp=case.interp,
                            record_energy=record, record_outputs=record)

    for _ in range(3):  # warm up: the first calls size what later calls reuse
        call()
    best = float("inf")
    faults0 = minor_faults()
    for _ in range(repeat):
        t0 = time.process_time()
        for _ in range(calls):
            call()
        best = min(best, (time.process_time() - t0) / calls)
    return best, (minor_faults() - faults0) / (calls * repeat)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--model", nargs="*", help="models to run (default: all)")
    ap.add_argument("--method", nargs="*", help="methods (default: the scenario's)")
    args = ap.parse_args()

    import velmo_engine as ve

    scenarios = json.loads((MODELS / "scenarios.json").read_text(encoding="utf-8"))
    print(f"velmo_engine {ve.__version__}; {args.calls} calls, best of {args.repeat}; {load_note()}")
    print(f"{'model':16} {'method':9} {'recording':>10} {'ms/call':>9} {'faults/call':>12}")
    for name in args.model or list(scenarios):
        sc = scenarios[name]
        case = Case(ve, name, sc, n_runs=1)
        for method in sc["methods"]:
            if args.method and method not in args.method:
                continue
            for record in (True, False):
                seconds, faults = per_call(case, sc, method, record, args.calls, args.repeat)
                print(f"{name:16} {method:9} {'on' if record else 'off':>10} "
                      f"{1e3 * seconds:9.3f} {faults:12.1f}")
    print(f"after: {load_note()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
