"""The Dask ensemble example: bands from worker processes equal a local batch bit for bit."""

import dataclasses
import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import velmo_engine

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "ensemble_dask.py"


def load_example():
    spec = importlib.util.spec_from_file_location("ensemble_dask", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


ex = load_example()


@pytest.fixture(scope="module")
def client():
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


def local_batch(study):
    model = velmo_engine.Model(study.doc)
    return model.simulate_batch(study.x0s, study.t, study.u, params=study.params,
                                method=study.method, interp="linear")


def repeated(study, distinct):
    """A study whose runs repeat `distinct` runs over and over: many equal values."""
    pick = np.arange(study.runs) % distinct
    return dataclasses.replace(study, x0s=study.x0s[pick], params=study.params[pick])


@pytest.mark.parametrize("runs, chunk, distinct, method", [
    (90, 13, None, "midpoint"),     # uneven chunks, the last one short
    (50, 50, None, "rk4"),          # one chunk
    (23, 1, None, "midpoint"),      # one run per chunk
    (64, 9, 3, "midpoint"),         # three distinct runs: every bracket is full of ties
])
def test_cluster_bands_equal_a_local_batch_bit_for_bit(client, runs, chunk, distinct, method):
    study = ex.draw_study(runs, seed=runs, method=method)
    if distinct:
        study = repeated(study, distinct)
    outcome = ex.run_study(client, study, chunk)
    reference = ex.local_bands(local_batch(study))
    assert outcome.bands.shape == (len(ex.PERCENTILES), study.t.size, 3)
    assert outcome.bands.tobytes() == reference.tobytes()
    assert outcome.trajectories is None
    # bands are ordered and move over time
    assert np.all(np.diff(outcome.bands, axis=0) >= 0)
    assert np.ptp(outcome.bands[2, :, 0]) > 0.1


def test_trajectories_only_when_asked_and_then_exactly_the_local_ones(client):
    study = ex.draw_study(40, seed=7)
    outcome = ex.run_study(client, study, 11, keep_trajectories=True)
    batch = local_batch(study)
    for key in ("x", "energy"):
        assert outcome.trajectories[key].tobytes() == batch[key].tobytes()
    # without trajectories, far less than the trajectories travels once runs are many
    big = ex.draw_study(2000, seed=8)
    slim = ex.run_study(client, big, 500)
    assert slim.shipped_bytes < slim.trajectory_bytes / 3


def _ties(sizes, levels, cols=3):
    """Values with many repeats, spread over chunks of the given sizes."""
    n = sum(sizes)
    return np.arange(n * cols, dtype=np.float64).reshape(n, cols) * 7 % levels / 7.0, sizes


@st.composite
def chunked_values(draw):
    """A (runs, columns) table of finite values, often repeated, cut into chunks."""
    sizes = draw(st.lists(st.integers(1, 40), min_size=1, max_size=6))
    n_cols = draw(st.integers(1, 4))
    element = st.one_of(st.integers(-3, 3).map(float),
                        st.floats(-1e300, 1e300, allow_nan=False, allow_infinity=False))
    # -0.0 and 0.0 are equal values that sorting leaves in any order; make zeros one kind
    values = draw(hnp.arrays(np.float64, (sum(sizes), n_cols), elements=element)) + 0.0
    return values, tuple(sizes)


@settings(max_examples=150, deadline=None)
@given(table=chunked_values(), points=st.integers(2, 70))
@example(table=_ties((7, 7, 7), 1000), points=3)          # near-distinct, coarse samples
@example(table=_ties((1, 30, 2, 15), 4), points=3)        # heavy ties, uneven chunks
@example(table=_ties((100,), 50), points=65)              # one chunk
@example(table=_ties((5, 1, 1, 1, 40), 2), points=2)      # only the chunk ends sampled
def test_two_round_selection_finds_every_order_statistic(table, points):
    values, sizes = table
    ranks = np.arange(values.shape[0])
    cuts = np.cumsum((0,) + sizes)
    cols = [np.sort(values[a:b], axis=0) for a, b in zip(cuts[:-1], cuts[1:])]
    bounds = ex.brackets(ranks, *[ex.sample(c, points) for c in cols])
    assert np.all(bounds[0] <= bounds[1])
    found = ex.select(ranks, *[ex.candidates(c, bounds) for c in cols])
    assert found.tobytes() == np.sort(values, axis=0).tobytes()


def test_wanted_ranks_follow_numpy_inverted_cdf():
    for n in (1, 2, 19, 20, 10_000):
        values = np.arange(n, dtype=np.float64)[::-1] * 3.0
        picked = np.sort(values)[ex.wanted_ranks(n)]
        assert picked.tolist() == np.percentile(values, ex.PERCENTILES,
                                                method="inverted_cdf").tolist()


@pytest.mark.parametrize("own_cluster", [True, False], ids=["local-cluster", "scheduler"])
def test_command_line_checks_against_a_local_batch_and_plots(client, tmp_path, own_cluster):
    plot = tmp_path / "bands.png"
    where = (["--workers", "2"] if own_cluster
             else ["--scheduler", client.scheduler.address])
    done = subprocess.run(
        [sys.executable, str(SCRIPT), "--runs", "48", "--chunk", "10", "--compare-local",
         "--plot", str(plot)] + where,
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "48 runs in 5 chunks of 10, method midpoint" in done.stdout
    assert "bands equal the local batch bit for bit" in done.stdout
    assert "100% Completed" in done.stdout            # Dask's progress bar
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
