"""Monte Carlo study of the driven Duffing oscillator on a Dask cluster.

Draws the four parameters (m, k, alpha, c) and the initial state (q0, p0) of
every run from the distributions below with a seeded generator, splits the runs
into chunks and runs each chunk as one ``simulate_batch`` on a Dask worker. The
workers reduce their trajectories to percentile bands of the position, the
momentum and the stored energy over time; only small summaries travel, never
whole trajectories (unless ``--keep-trajectories`` asks for them). The bands are
exact: they are the same bits as ``np.percentile(..., method="inverted_cdf")``
over one local ``simulate_batch`` of the same runs, whatever the chunking.

How the exact reduction works. A percentile of the inverted-CDF kind is one
order statistic: the r-th smallest of the N values at a grid time. Each chunk
sorts its values per grid time and keeps them on its worker. Round one: every
chunk sends a thin sample of its sorted columns (its values at a few evenly
spaced ranks); from these one task derives, for each wanted rank, a bracket
[lo, hi] that provably holds the r-th smallest value. Round two: every chunk
sends how many of its values lie below lo and the few values inside the
bracket; one task sorts those candidates and picks the value at rank
r - (number below lo). Nothing depends on how the runs were chunked, so the
result equals the local one bit for bit. (One proviso of any percentile: a band
value that is exactly zero may carry either sign, since -0.0 and 0.0 are equal
and sorting leaves them in any order.)

Runs on a fresh LocalCluster by default, or on an existing cluster:

    .venv/bin/python examples/ensemble_dask.py --runs 10000
    .venv/bin/python examples/ensemble_dask.py --scheduler tcp://10.0.0.5:8786

Every machine of the cluster needs velmo_engine installed (the wheel). Writes
the bands to examples/output/ensemble_bands.png.
"""

from __future__ import annotations

import argparse
import pickle
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
MODEL_PATH = HERE / "models" / "duffing.json"
PLOT_PATH = HERE / "output" / "ensemble_bands.png"

PERCENTILES = (5.0, 25.0, 50.0, 75.0, 95.0)
QUANTITIES = ("position q", "momentum p", "stored energy H")

# forcing u = F cos(w t) on the grid, interpolated linearly between grid points
FORCE = 0.5
OMEGA = 1.2
T_END = 20.0
N_POINTS = 201

# ranks sampled per chunk in round one; more points make tighter brackets and so
# fewer candidates in round two
SAMPLE_POINTS = 65


@dataclass(frozen=True)
class Study:
    """Everything that defines the runs: the same Study always gives the same bits."""

    doc: str
    t: np.ndarray
    u: np.ndarray
    x0s: np.ndarray       # (N, 2): q0, p0
    params: np.ndarray    # (N, 4): m, k, alpha, c
    method: str

    @property
    def runs(self) -> int:
        return self.x0s.shape[0]


def draw_study(runs: int, seed: int, method: str = "midpoint") -> Study:
    """Draw the parameters and initial states of `runs` runs from a seeded generator."""
    rng = np.random.default_rng(seed)
    m = rng.uniform(0.9, 1.1, runs)                    # mass
    k = rng.normal(1.0, 0.05, runs)                    # linear stiffness
    alpha = rng.uniform(0.3, 0.7, runs)                # cubic stiffness
    c = rng.lognormal(np.log(0.1), 0.25, runs)         # damping
    q0 = rng.normal(1.0, 0.1, runs)
    p0 = rng.normal(0.0, 0.1, runs)
    t = np.linspace(0.0, T_END, N_POINTS)
    u = (FORCE * np.cos(OMEGA * t))[:, None]
    return Study(
        doc=MODEL_PATH.read_text(encoding="utf-8"),
        t=t,
        u=u,
        x0s=np.column_stack([q0, p0]),
        params=np.column_stack([m, k, alpha, c]),
        method=method,
    )


def wanted_ranks(runs: int) -> np.ndarray:
    """The 0-based order statistic behind each of PERCENTILES for `runs` values.

    Taken from NumPy itself (the inverted-CDF percentile of 0, 1, ..., N-1 is the
    rank), so the bands follow NumPy's definition exactly.
    """
    return np.percentile(np.arange(runs, dtype=np.float64), PERCENTILES,
                         method="inverted_cdf").astype(np.int64)


# ---- the work of one chunk, on a worker ------------------------------------


def run_chunk(source, x0s: np.ndarray, params: np.ndarray, t: np.ndarray, u: np.ndarray,
              method: str) -> dict:
    """One chunk as one batch. `source` is a Model, or its document text where
    models do not pickle."""
    import velmo_engine

    model = source if isinstance(source, velmo_engine.Model) else velmo_engine.Model(source)
    return model.simulate_batch(x0s, t, u, params=params, method=method, interp="linear")


def columns(batch: dict) -> np.ndarray:
    """(runs, T*3): per run, the state and the energy at every grid time."""
    values = np.concatenate([batch["x"], batch["energy"][:, :, None]], axis=2)
    return values.reshape(values.shape[0], -1)


def sorted_columns(batch: dict) -> np.ndarray:
    return np.sort(columns(batch), axis=0)


def sample(cols: np.ndarray, points: int) -> tuple[int, np.ndarray, np.ndarray]:
    """Round one: the chunk's run count, some ranks and its sorted values at them.

    The ranks always include the chunk's smallest and largest value.
    """
    n = cols.shape[0]
    ranks = np.unique(np.linspace(0, n - 1, points).round().astype(np.int64))
    return n, ranks, cols[ranks]


def brackets(ranks: np.ndarray, *samples) -> tuple[np.ndarray, np.ndarray]:
    """Bounds lo <= X_(r) <= hi for every wanted rank r (rows) and column, from the samples.

    For a value v, a chunk whose sampled ranks are idx with values s proves:
    - fewer than idx[g] of its values are below v, g the first sample >= v
      (its count if there is none);
    - at least idx[g] + 1 of its values are at most v, g the last sample <= v.
    Summed over chunks: U(v) bounds the values below v from above, L(v) the
    values up to v from below. lo is the largest sampled v with U(v) <= r (at
    most r values lie below it), hi the smallest with L(v) >= r + 1.

    Both sums are swept over all samples of a column in increasing order: passing
    sample g of a chunk moves that chunk's term from its g-th to its (g+1)-th
    bound, a step that depends on the chunk and g only, not on the column.
    """
    values = np.concatenate([s for _, _, s in samples])                  # (P, n_cols)
    step_up = np.concatenate([np.diff(np.append(idx, n)) for n, idx, _ in samples])
    step_low = np.concatenate([np.diff(np.append(0, idx + 1)) for _, idx, _ in samples])
    order = np.argsort(values, axis=0, kind="stable")
    v = np.take_along_axis(values, order, axis=0)
    up = np.cumsum(step_up[order], axis=0) - step_up[order]             # samples before
    low = np.cumsum(step_low[order], axis=0)                             # samples up to
    # equal values: U counts only samples strictly below, L all samples up to the value
    pos = np.arange(v.shape[0])[:, None]
    starts = np.ones(v.shape, dtype=bool)
    starts[1:] = v[1:] != v[:-1]
    ends = np.ones(v.shape, dtype=bool)
    ends[:-1] = v[:-1] != v[1:]
    first = np.maximum.accumulate(np.where(starts, pos, 0), axis=0)
    last = v.shape[0] - 1 - np.maximum.accumulate(np.where(ends[::-1], pos, 0), axis=0)[::-1]
    upper_below = np.take_along_axis(up, first, axis=0)
    lower_upto = np.take_along_axis(low, last, axis=0)
    wanted = ranks[:, None, None]
    j_lo = (upper_below[None] <= wanted).sum(axis=1) - 1
    j_hi = (lower_upto[None] < wanted + 1).sum(axis=1)
    return np.take_along_axis(v, j_lo, axis=0), np.take_along_axis(v, j_hi, axis=0)


def candidates(cols: np.ndarray, bounds: tuple[np.ndarray, np.ndarray]):
    """Round two: per rank and column, the count below lo and the values in [lo, hi].

    The values of all brackets travel as one flat array, rank by rank and column
    by column, each bracket's values in increasing order, with their counts.
    """
    lo, hi = bounds
    below = (cols[None] < lo[:, None, :]).sum(axis=1)                    # (R, n_cols)
    inside = (cols[None] <= hi[:, None, :]).sum(axis=1) - below
    values = [cols.T[((cols >= lo[j]) & (cols <= hi[j])).T] for j in range(lo.shape[0])]
    return below, inside, np.concatenate(values)


def select(ranks: np.ndarray, *parts) -> np.ndarray:
    """The exact order statistics (R, n_cols) from every chunk's round-two part."""
    n_ranks, n_cols = parts[0][0].shape
    below = sum(b for b, _, _ in parts)
    inside = sum(i for _, i, _ in parts)
    slots = np.concatenate([np.repeat(np.arange(n_ranks * n_cols), i.ravel())
                            for _, i, _ in parts])
    values = np.concatenate([v for _, _, v in parts])
    ordered = values[np.lexsort((values, slots))]       # by bracket, then by value
    first = np.cumsum(inside.ravel()) - inside.ravel()
    return ordered[first + (ranks[:, None] - below).ravel()].reshape(n_ranks, n_cols)


def as_bands(stats: np.ndarray, n_points: int) -> np.ndarray:
    """(R, n_cols) order statistics -> (R, T, 3) bands."""
    return stats.reshape(stats.shape[0], n_points, len(QUANTITIES))


def local_bands(batch: dict) -> np.ndarray:
    """The same bands straight from a local batch: the reference of the exact reduction."""
    cols = columns(batch)
    out = np.percentile(cols, PERCENTILES, axis=0, method="inverted_cdf")
    return as_bands(out, batch["t"].size)


# ---- the client side -------------------------------------------------------


def model_source(study: Study):
    """The Model itself when it pickles, otherwise its document text."""
    import velmo_engine

    model = velmo_engine.Model(study.doc)
    try:
        pickle.dumps(model)
    except TypeError:
        return study.doc
    return model


def chunk_bounds(runs: int, chunk: int) -> list[tuple[int, int]]:
    return [(a, min(a + chunk, runs)) for a in range(0, runs, chunk)]


@dataclass
class Outcome:
    bands: np.ndarray             # (len(PERCENTILES), T, 3)
    shipped_bytes: int            # what the chunks sent in both rounds
    trajectory_bytes: int         # what sending the trajectories would have cost
    trajectories: dict | None     # the gathered batch, when asked for


def run_study(client, study: Study, chunk: int, show_progress: bool = False,
              keep_trajectories: bool = False) -> Outcome:
    """Submit the whole computation as one graph; only the bands come back."""
    if __name__ != "__main__":
        # imported as a module (from a test, a notebook): tasks then name its
        # functions by module, so every worker needs the file to import
        client.upload_file(__file__, load=False)

    ranks = wanted_ranks(study.runs)
    # sent once to every worker, not once per task
    source, t, u = client.scatter([model_source(study), study.t, study.u], broadcast=True,
                                  hash=False)
    parts = chunk_bounds(study.runs, chunk)
    batches = [client.submit(run_chunk, source, study.x0s[a:b], study.params[a:b], t, u,
                             study.method) for a, b in parts]
    cols = client.map(sorted_columns, batches)
    samples = client.map(sample, cols, points=SAMPLE_POINTS)
    bounds = client.submit(brackets, ranks, *samples)
    found = client.map(candidates, cols, bounds=bounds)
    stats = client.submit(select, ranks, *found)
    sizes = client.map(_nbytes, samples + found)
    everything = batches + cols + samples + [bounds] + found + [stats] + sizes
    if show_progress:
        from dask.distributed import progress

        progress(*everything)
        print()
    result = as_bands(stats.result(), study.t.size)
    shipped = int(sum(client.gather(sizes)))
    kept = None
    if keep_trajectories:
        pieces = client.gather(batches)
        kept = {"t": study.t,
                "x": np.concatenate([p["x"] for p in pieces]),
                "energy": np.concatenate([p["energy"] for p in pieces])}
    per_run = study.t.size * len(QUANTITIES) * 8
    return Outcome(result, shipped, study.runs * per_run, kept)


def _nbytes(obj) -> int:
    return len(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL))


def plot_bands(t: np.ndarray, bands: np.ndarray, runs: int, path: Path) -> Path:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(QUANTITIES), 1, figsize=(10, 9), sharex=True)
    lo_out, lo_in, mid, hi_in, hi_out = range(len(PERCENTILES))
    for q, ax in enumerate(axes):
        b = bands[:, :, q]
        ax.fill_between(t, b[lo_out], b[hi_out], alpha=0.25, color="C0",
                        label=f"{PERCENTILES[lo_out]:g}-{PERCENTILES[hi_out]:g} %")
        ax.fill_between(t, b[lo_in], b[hi_in], alpha=0.45, color="C0",
                        label=f"{PERCENTILES[lo_in]:g}-{PERCENTILES[hi_in]:g} %")
        ax.plot(t, b[mid], color="C3", lw=1.2, label="median")
        ax.set_ylabel(QUANTITIES[q])
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper right", fontsize=8, ncol=3)
    axes[-1].set_xlabel("time t [s]")
    fig.suptitle(f"Duffing oscillator, {runs} Monte Carlo runs, u = {FORCE:g} cos({OMEGA:g} t)")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=10_000, help="number of Monte Carlo runs")
    ap.add_argument("--chunk", type=int, default=500, help="runs per simulate_batch task")
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--method", default="midpoint")
    ap.add_argument("--scheduler", default=None,
                    help="address of an existing cluster (tcp://host:port); "
                         "default: start a LocalCluster")
    ap.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes")
    ap.add_argument("--plot", type=Path, default=PLOT_PATH)
    ap.add_argument("--keep-trajectories", action="store_true",
                    help="also gather every trajectory to the client")
    ap.add_argument("--compare-local", action="store_true",
                    help="also run the same runs as one local simulate_batch, time it "
                         "and check the bands are the same bits")
    args = ap.parse_args(argv)
    if args.runs < 1 or args.chunk < 1:
        ap.error("--runs and --chunk must be positive")
    return args


def main(argv: list[str] | None = None) -> int:
    from dask.distributed import Client, LocalCluster

    args = parse_args(argv)
    study = draw_study(args.runs, args.seed, args.method)
    cluster = None
    started = time.perf_counter()
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                               processes=True, dashboard_address=None)
        client = Client(cluster)
    try:
        print(f"cluster ready in {time.perf_counter() - started:.2f} s: {client}")
        begin = time.perf_counter()
        outcome = run_study(client, study, args.chunk, show_progress=True,
                            keep_trajectories=args.keep_trajectories)
        dask_wall = time.perf_counter() - begin
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    print(f"{study.runs} runs in {len(chunk_bounds(study.runs, args.chunk))} chunks of "
          f"{args.chunk}, method {study.method}: {dask_wall:.2f} s on Dask")
    print(f"chunks shipped {outcome.shipped_bytes / 1e6:.2f} MB of summaries; "
          f"the trajectories are {outcome.trajectory_bytes / 1e6:.2f} MB")
    if outcome.trajectories is not None:
        print(f"gathered trajectories: x {outcome.trajectories['x'].shape}")
    last = outcome.bands[:, -1, :]
    for q, name in enumerate(QUANTITIES):
        cells = "  ".join(f"p{p:g}={last[j, q]: .5f}" for j, p in enumerate(PERCENTILES))
        print(f"at t = {study.t[-1]:g}: {name:<16} {cells}")

    status = 0
    if args.compare_local:
        import velmo_engine

        model = velmo_engine.Model(study.doc)
        begin = time.perf_counter()
        batch = model.simulate_batch(study.x0s, study.t, study.u, params=study.params,
                                     method=study.method, interp="linear")
        local_wall = time.perf_counter() - begin
        reference = local_bands(batch)
        same = reference.tobytes() == outcome.bands.tobytes()
        print(f"one local simulate_batch of the same runs: {local_wall:.2f} s "
              f"(+ {time.perf_counter() - begin - local_wall:.2f} s for the percentiles)")
        print("bands equal the local batch bit for bit" if same
              else "MISMATCH: bands differ from the local batch")
        status = 0 if same else 1

    print(f"plot written to {plot_bands(study.t, outcome.bands, study.runs, args.plot)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
