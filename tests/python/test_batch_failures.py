"""A failing batch names its run; with on_error="nan" every run fails alone."""

import numpy as np
import pytest

import velmo_engine
from models import make, oscillator_doc

N = 1000
GRID = np.linspace(0.0, 1.0, 11)
# Runs whose initial state is not finite fail at once; runs with an infinite
# stiffness fail after their first step. Two messages, so a mix-up shows.
NAN_STATE = [3, 500, 999]
INF_STIFFNESS = [0, 250, 617]
PLANTED = sorted(NAN_STATE + INF_STIFFNESS)


def planted_batch():
    x0s = np.column_stack([np.linspace(-1.0, 1.0, N), np.linspace(1.0, -1.0, N)])
    params = np.tile([4.0, 2.0, 0.5], (N, 1))
    params[:, 2] = np.linspace(0.1, 2.0, N)
    x0s[NAN_STATE, 0] = np.nan
    params[INF_STIFFNESS, 0] = np.inf
    return x0s, params


def single(i, x0s, params, method):
    """Run i on its own: its result, or its exception."""
    m = make(oscillator_doc())
    m.params = params[i].copy()
    try:
        return m.simulate(x0s[i], GRID, method=method, record_outputs=False), None
    except (RuntimeError, ValueError) as e:
        return None, e


@pytest.mark.parametrize("method", ["rk4", "midpoint"])
def test_the_error_names_its_run(method):
    x0s, params = planted_batch()
    m = make(oscillator_doc())
    with pytest.raises(RuntimeError) as info:
        m.simulate_batch(x0s, GRID, params=params, method=method)
    e = info.value
    assert e.run in PLANTED
    assert e.__notes__ == [f"in run {e.run} of {N}"]
    # The message is the one that run gives alone, unchanged.
    _, alone = single(e.run, x0s, params, method)
    assert type(alone) is type(e) and str(alone) == str(e)
    assert not hasattr(alone, "run")


def test_errors_before_any_run_name_no_run():
    x0s, params = planted_batch()
    m = make(oscillator_doc())
    with pytest.raises(ValueError) as info:
        m.simulate_batch(x0s, GRID, params=params[:, :2])
    assert str(info.value) == "expected 3 parameter values, got 2"
    assert not hasattr(info.value, "run")
    assert getattr(info.value, "__notes__", []) == []


@pytest.mark.parametrize("method", velmo_engine.SOLVERS)
def test_runs_fail_alone(method):
    x0s, params = planted_batch()
    m = make(oscillator_doc())
    r = m.simulate_batch(x0s, GRID, params=params, method=method, on_error="nan")
    assert list(r) == ["t", "x", "energy", "failed", "errors"]
    assert r["failed"].dtype == np.bool_ and r["failed"].shape == (N,)
    assert np.flatnonzero(r["failed"]).tolist() == PLANTED
    assert isinstance(r["errors"], list) and len(r["errors"]) == N
    for i in range(N):
        result, error = single(i, x0s, params, method)
        if i in PLANTED:
            assert error is not None
            assert r["errors"][i] == str(error)
            assert np.isnan(r["x"][i]).all() and np.isnan(r["energy"][i]).all()
        elif i % 37 == 0 or i in (1, 998):
            assert r["errors"][i] is None
            assert r["x"][i].tobytes() == result["x"].tobytes()
            assert r["energy"][i].tobytes() == result["energy"].tobytes()
        else:
            assert r["errors"][i] is None
    # The successful rows are the same bits as a batch without failures gives.
    ok = [i for i in range(N) if i not in PLANTED]
    clean = m.simulate_batch(x0s[ok], GRID, params=params[ok], method=method)
    assert r["x"][ok].tobytes() == clean["x"].tobytes()
    assert r["energy"][ok].tobytes() == clean["energy"].tobytes()


def test_on_error_raise_is_the_default_and_keeps_the_keys(osc):
    x0s = np.array([[1.0, 0.0], [0.5, 0.5]])
    a = osc.simulate_batch(x0s, GRID, on_error="raise")
    b = osc.simulate_batch(x0s, GRID)
    assert list(a) == ["t", "x", "energy"]
    assert a["x"].tobytes() == b["x"].tobytes()


def test_no_runs_with_status():
    m = make(oscillator_doc())
    r = m.simulate_batch(np.zeros((0, 2)), GRID, on_error="nan")
    assert r["x"].shape == (0, 11, 2)
    assert r["failed"].shape == (0,) and r["failed"].dtype == np.bool_
    assert r["errors"] == []


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"on_error": "ignore"}, ValueError, "on_error must be \"raise\" or \"nan\", got 'ignore'"),
    ({"on_error": None}, TypeError,
     "argument 'on_error': 'NoneType' object cannot be cast as 'str'"),
    ({"max_threads": 0}, ValueError, "max_threads must be at least 1"),
    ({"max_threads": 1.5}, TypeError, None),
    ({"progress": 3}, TypeError,
     "argument 'progress': expected a callable, True or None, got 'int'"),
])
def test_bad_options(osc, kwargs, exc, message):
    with pytest.raises(exc) as info:
        osc.simulate_batch(np.array([[1.0, 0.0]]), GRID, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_new_options_are_keyword_only(osc):
    args = (np.array([[1.0, 0.0]]), GRID, None, None, "rk4", "hold", 1e-8, 1e-10, 1e-10, 50)
    osc.simulate_batch(*args)
    with pytest.raises(TypeError, match="takes from 2 to 10 positional arguments but 11 were"):
        osc.simulate_batch(*args, "nan")
    with pytest.raises(TypeError, match="takes from 2 to 11 positional arguments but 12 were"):
        osc.simulate(np.array([1.0, 0.0]), GRID, None, "rk4", "hold", 1e-8, 1e-10, 1e-10, 50,
                     True, True, None)


@pytest.mark.parametrize("max_threads", [1, 2, 3, 64])
def test_thread_cap_changes_no_bits(max_threads):
    x0s, params = planted_batch()
    ok = [i for i in range(N) if i not in PLANTED]
    m = make(oscillator_doc())
    reference = m.simulate_batch(x0s[ok], GRID, params=params[ok], method="rk45")
    capped = m.simulate_batch(x0s[ok], GRID, params=params[ok], method="rk45",
                              max_threads=max_threads)
    assert capped["x"].tobytes() == reference["x"].tobytes()
    assert capped["energy"].tobytes() == reference["energy"].tobytes()
    # And failures still fail alone under a cap.
    r = m.simulate_batch(x0s, GRID, params=params, method="rk4", on_error="nan",
                         max_threads=max_threads)
    assert np.flatnonzero(r["failed"]).tolist() == PLANTED
