"""What a progress report costs a batch of 10,000 runs.

The same simulate_batch call of the shipped Duffing model, without
`progress`, with a callable that does nothing, and with progress=True (the
text bar, written to a discarded stderr), interleaved repetition by
repetition so that all three meet the same slow spells of a shared machine.
Reports the best time of each and its ratio to the call without progress.
Also times one long simulate with and without a callable.

To see what the calls without `progress` cost against another build (one
without progress reports at all), run it once per build in alternation; a
build without `progress` times the calls without it only:
    .venv/bin/python benchmarks/progress_cost.py [--module-dir DIR] [--runs N] [--repeat R]
DIR is a directory holding a built velmo_engine module, searched first.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--module-dir", type=Path)
    args = parser.parse_args()
    if args.module_dir is not None:
        sys.path.insert(0, str(args.module_dir))
    import velmo_engine

    print(f"velmo_engine from {velmo_engine.__file__}")

    m = velmo_engine.Model((ROOT / "examples" / "models" / "duffing.json").read_text())
    t = np.linspace(0.0, 20.0, 201)
    u = 0.5 * np.cos(1.2 * t)[:, None]
    rng = np.random.default_rng(1)
    x0s = rng.normal(size=(args.runs, 2))
    calls = [0]

    def count(done, total):
        calls[0] += 1

    variants = {
        "none": lambda: m.simulate_batch(x0s, t, u, method="rk4"),
        "callable": lambda: m.simulate_batch(x0s, t, u, method="rk4", progress=count),
        "text bar": lambda: m.simulate_batch(x0s, t, u, method="rk4", progress=True),
    }
    long_t = np.linspace(0.0, 2000.0, 200_001)
    long_u = 0.5 * np.cos(1.2 * long_t)[:, None]
    single = {
        "none": lambda: m.simulate(np.array([1.0, 0.0]), long_t, long_u, method="rk4"),
        "callable": lambda: m.simulate(np.array([1.0, 0.0]), long_t, long_u, method="rk4",
                                       progress=count),
    }
    try:
        m.simulate_batch(x0s[:1], t, u, progress=None)
    except TypeError:  # a build without progress reports
        del variants["callable"], variants["text bar"], single["callable"]
    for name, group in (("simulate_batch of %d runs" % args.runs, variants),
                        ("simulate over %d intervals" % (len(long_t) - 1), single)):
        best = {k: float("inf") for k in group}
        for _ in range(args.repeat):
            for k, call in group.items():
                with contextlib.redirect_stderr(io.StringIO()):
                    start = time.perf_counter()
                    call()
                    best[k] = min(best[k], time.perf_counter() - start)
        print(name)
        for k, seconds in best.items():
            print(f"  {k:9s} {seconds * 1e3:9.2f} ms  ratio {seconds / best['none']:.3f}")
    print(f"(the callable was called {calls[0]} times in all)")


if __name__ == "__main__":
    main()
