"""simulate_batch."""

import multiprocessing
import os

import numpy as np
import pytest

import velmo_engine
from models import make, oscillator_doc, square_doc, vec

GRID = np.linspace(0.0, 2.0, 21)
U_ROWS = np.linspace(-1.0, 1.0, 21).reshape(21, 1)
X0S = np.array([[1.0, 0.0], [0.0, 1.0], [-2.0, 0.5], [0.25, -0.75], [3.0, 3.0]])
PARAM_ROWS = np.array([[4.0, 2.0, 0.5], [1.0, 1.0, 0.0], [9.0, 0.5, 2.0], [2.0, 3.0, 0.1],
                       [0.5, 0.5, 0.5]])


@pytest.mark.parametrize("method", velmo_engine.SOLVERS)
@pytest.mark.parametrize("interp", ["hold", "linear"])
def test_rows_equal_single_simulations(osc, method, interp):
    r = osc.simulate_batch(X0S, GRID, U_ROWS, method=method, interp=interp)
    assert list(r) == ["t", "x", "energy"]
    assert r["t"].tolist() == GRID.tolist()
    assert r["x"].shape == (5, 21, 2) and r["energy"].shape == (5, 21)
    for i in range(len(X0S)):
        single = osc.simulate(X0S[i], GRID, U_ROWS, method=method, interp=interp,
                              record_outputs=False)
        assert r["x"][i].tobytes() == single["x"].tobytes()
        assert r["energy"][i].tobytes() == single["energy"].tobytes()
    # simulate_batch(x0s[None, i], ...)["x"][0] is the single run.
    one = osc.simulate_batch(X0S[None, 2], GRID, U_ROWS, method=method, interp=interp)
    assert one["x"][0].tobytes() == r["x"][2].tobytes()


@pytest.mark.parametrize("method", velmo_engine.SOLVERS)
def test_parameter_rows(method):
    m = make(oscillator_doc())
    r = m.simulate_batch(X0S, GRID, U_ROWS, PARAM_ROWS, method=method)
    for i in range(len(X0S)):
        other = make(oscillator_doc())
        other.params = PARAM_ROWS[i].copy()
        single = other.simulate(X0S[i], GRID, U_ROWS, method=method, record_outputs=False)
        assert r["x"][i].tobytes() == single["x"].tobytes()
        assert r["energy"][i].tobytes() == single["energy"].tobytes()
    # The model's own parameters did not change.
    assert m.params.tolist() == [4.0, 2.0, 0.5]
    later = m.simulate(X0S[1], GRID, U_ROWS, method=method, record_outputs=False)
    assert later["x"].tobytes() == m.simulate_batch(X0S[1:2], GRID, U_ROWS,
                                                     method=method)["x"][0].tobytes()


def test_results_in_run_order(decay):
    n = 200
    x0s = np.column_stack([np.arange(n, dtype=float), -np.arange(n, dtype=float)])
    r = decay.simulate_batch(x0s, vec(0.0, 0.5, 1.0), method="rk4")
    assert r["x"][:, 0, :].tolist() == x0s.tolist()
    for i in range(n):
        single = decay.simulate(x0s[i], vec(0.0, 0.5, 1.0), method="rk4")["x"]
        assert r["x"][i].tobytes() == single.tobytes()


def test_result_arrays(osc):
    r = osc.simulate_batch(X0S, GRID)
    for key in ("t", "x", "energy"):
        a = r[key]
        assert type(a) is np.ndarray and a.dtype == np.float64
        assert a.flags.c_contiguous and a.flags.writeable
    assert r["x"].base.ndim == 1 and r["energy"].base.ndim == 1
    assert not np.shares_memory(r["t"], GRID)


def test_x0s_layouts(osc):
    reference = osc.simulate_batch(X0S, GRID, method="rk4")["x"]
    fortran = np.asfortranarray(X0S)
    wide = np.zeros((5, 5))
    wide[:, 1:5:2] = X0S
    reversed_rows = X0S[::-1].copy()[::-1]
    for x0s in (fortran, wide[:, 1:5:2], reversed_rows):
        assert osc.simulate_batch(x0s, GRID, method="rk4")["x"].tobytes() == reference.tobytes()
    flipped = osc.simulate_batch(X0S[::-1], GRID, method="rk4")["x"]
    assert flipped.tobytes() == reference[::-1].tobytes()


def test_zero_runs(osc):
    r = osc.simulate_batch(np.zeros((0, 2)), GRID)
    assert r["t"].shape == (21,) and r["x"].shape == (0, 21, 2) and r["energy"].shape == (0, 21)
    # No run, so the grid and inputs are not validated.
    r = osc.simulate_batch(np.zeros((0, 2)), vec(1.0), np.zeros((7, 3)))
    assert r["t"].tolist() == [1.0] and r["x"].shape == (0, 1, 2)


BATCH_ERRORS = [
    ((X0S, GRID, None, PARAM_ROWS[:4]), {}, ValueError, "5 initial states but 4 parameter sets"),
    ((X0S[:2], GRID, None, np.zeros((3, 3))), {}, ValueError,
     "2 initial states but 3 parameter sets"),
    ((np.zeros((0, 2)), GRID, None, np.zeros((3, 3))), {}, ValueError,
     "0 initial states but 3 parameter sets"),
    ((X0S, GRID, None, PARAM_ROWS[:, :2]), {}, ValueError, "expected 3 parameter values, got 2"),
    ((X0S, np.linspace(0, 1, 10)[::3]), {}, TypeError, "The given array is not contiguous"),
    ((X0S, GRID), {"method": "Euler"}, ValueError,
     'unknown solver "Euler"; choose euler, rk4, rk45 or midpoint'),
    ((X0S, GRID), {"interp": "cubic"}, ValueError,
     'unknown input interpolation "cubic"; choose hold or linear'),
    ((X0S, np.linspace(0, 1, 10)[::3]), {"method": "x"}, ValueError,
     'unknown solver "x"; choose euler, rk4, rk45 or midpoint'),
    ((np.zeros((2, 3)), GRID), {}, ValueError, "initial state has 3 entries, the model has 2 states"),
    ((X0S, vec(0.0)), {}, ValueError, "the time grid needs at least two points"),
    ((X0S, GRID, np.zeros((20, 1))), {}, ValueError,
     "inputs must be len(t) x n_inputs = 21 x 1 = 21 values, got 20"),
    ((X0S, GRID), {"max_newton": -2}, OverflowError, None),
    ((X0S, GRID, None, PARAM_ROWS.astype(np.float32)), {}, TypeError,
     "argument 'params': 'ndarray' object cannot be cast as 'ndarray'"),
]


@pytest.mark.parametrize("args, kwargs, exc, message", BATCH_ERRORS)
def test_batch_errors(osc, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        osc.simulate_batch(*args, **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("method", ["midpoint", "euler"])
def test_failing_run_fails_the_batch(method):
    m = make(square_doc())
    x0s = np.array([[0.01], [0.02], [0.03], [0.04], [0.05], [1e200], [0.06], [0.07]])
    grid = np.linspace(0.0, 1.0, 11)
    with pytest.raises(RuntimeError) as info:
        m.simulate_batch(x0s, grid, method=method)
    single_error = None
    try:
        m.simulate(x0s[5], grid, method=method)
    except RuntimeError as e:
        single_error = str(e)
    assert single_error is not None
    assert str(info.value) == single_error
    # The same model still works afterwards.
    ok = m.simulate_batch(x0s[:5], grid, method=method)
    assert ok["x"].shape == (5, 11, 1)


def _child_batch(doc_text, x0s, grid, expected):
    try:
        m = velmo_engine.Model(doc_text)
        r = m.simulate_batch(x0s, grid, method="rk4")
        os._exit(0 if r["x"].tobytes() == expected else 3)
    except BaseException:
        os._exit(4)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_batch_in_forked_child_after_parent_batch():
    import json
    doc_text = json.dumps(oscillator_doc())
    m = velmo_engine.Model(doc_text)
    x0s = np.tile(X0S, (8, 1))
    expected = m.simulate_batch(x0s, GRID, method="rk4")["x"].tobytes()
    context = multiprocessing.get_context("fork")
    child = context.Process(target=_child_batch, args=(doc_text, x0s, GRID, expected))
    child.start()
    child.join(timeout=60)
    if child.is_alive():
        child.kill()
        child.join()
        pytest.fail("the batch in the forked child did not finish")
    assert child.exitcode == 0
    # The parent's pool still works after the fork.
    assert m.simulate_batch(x0s, GRID, method="rk4")["x"].tobytes() == expected


def test_large_results_of_consecutive_batches():
    # Results this large take memory freed by earlier batches of the same
    # size: a batch must neither write into a result still alive nor let an
    # earlier batch's numbers show through where a run failed.
    m = make(oscillator_doc())
    grid = np.linspace(0.0, 20.0, 80_001)  # 8 runs x 80,001 x 2 states: 10 MB
    x0s = np.array([[1.0, 0.0], [0.0, 1.0], [-2.0, 0.5], [0.25, -0.75]] * 2)
    first = m.simulate_batch(x0s, grid, method="euler")
    kept_x, kept_energy = first["x"].copy(), first["energy"].copy()
    second = m.simulate_batch(-x0s, grid, method="euler")
    assert not np.shares_memory(first["x"], second["x"])
    assert first["x"].tobytes() == kept_x.tobytes()
    assert first["energy"].tobytes() == kept_energy.tobytes()
    del first, second
    failing = x0s.copy()
    failing[5, 1] = np.nan
    for _ in range(3):
        again = m.simulate_batch(failing, grid, method="euler", on_error="nan")
        assert again["failed"].tolist() == [i == 5 for i in range(8)]
        assert np.isnan(again["x"][5]).all() and np.isnan(again["energy"][5]).all()
        ok = [i for i in range(8) if i != 5]
        assert again["x"][ok].tobytes() == kept_x[ok].tobytes()
        assert again["energy"][ok].tobytes() == kept_energy[ok].tobytes()
        del again
