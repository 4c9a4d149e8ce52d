"""What watching for Ctrl-C costs simulate and simulate_batch on the main thread.

Calls from the main thread hand the engine a watcher that looks for pending
signals about every 25 ms; the engine's checkpoints (every output interval,
rk45 substep attempt and Newton iteration) count down to a clock read. This
times calls where that matters most: tiny calls, where any fixed cost would
show, and long runs of the shipped Duffing model with the cheapest possible
work between checkpoints. Best of several repetitions, time.perf_counter.

To compare two builds, run it once per build in alternation:
    .venv/bin/python benchmarks/interrupt_overhead.py [--module-dir DIR] [--repeat R]
DIR is a directory holding a built velmo_engine module, searched first.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
MODEL_PATH = ROOT / "examples" / "models" / "duffing.json"


def best_of(repeat, inner, call):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(inner):
            call()
        best = min(best, (time.perf_counter() - start) / inner)
    return best


def cases(velmo_engine):
    m = velmo_engine.Model(MODEL_PATH.read_text())
    x0 = np.array([1.0, 0.0])
    tiny_grid = np.array([0.0, 0.01])
    long_grid = np.linspace(0.0, 200.0, 200_001)
    x0s = np.column_stack([np.linspace(-1.0, 1.0, 64), np.zeros(64)])
    batch_grid = np.linspace(0.0, 100.0, 10_001)
    tiny_x0s = x0s[:4]
    return [
        ("simulate, 2 points, euler", 2000,
         lambda: m.simulate(x0, tiny_grid, method="euler")),
        ("simulate, 2 points, midpoint", 2000,
         lambda: m.simulate(x0, tiny_grid)),
        ("simulate_batch, 4 runs of 2 points", 500,
         lambda: m.simulate_batch(tiny_x0s, tiny_grid, method="euler")),
        ("simulate, 200k points, euler", 3,
         lambda: m.simulate(x0, long_grid, method="euler", record_outputs=False,
                            record_energy=False)),
        ("simulate, 200k points, midpoint", 3,
         lambda: m.simulate(x0, long_grid, record_outputs=False, record_energy=False)),
        ("simulate, 200k points, rk45", 3,
         lambda: m.simulate(x0, long_grid, method="rk45", rtol=1e-12, atol=1e-12,
                            record_outputs=False, record_energy=False)),
        ("simulate_batch, 64 runs of 10k points, rk4", 3,
         lambda: m.simulate_batch(x0s, batch_grid, method="rk4")),
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", type=Path)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    if args.module_dir is not None:
        sys.path.insert(0, str(args.module_dir.resolve()))
    import velmo_engine

    print(f"velmo_engine from {velmo_engine.__file__}")
    for name, inner, call in cases(velmo_engine):
        seconds = best_of(args.repeat, inner, call)
        unit, scale = ("us", 1e6) if seconds < 1e-3 else ("ms", 1e3)
        print(f"{name:45s} {seconds * scale:10.2f} {unit}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
