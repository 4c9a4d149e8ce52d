"""Batches whose runs go in lockstep give every run the bits of the run alone.

The engine reads VELMO_LOCKSTEP at every batch: "off" integrates the runs
one at a time, "2" and "4" force that many runs side by side. Whatever the
width, every row and energy of a batch must be the bits of simulate of that
run alone, and failures, their messages, the failed run's number and the
per-run status of on_error="nan" must be those of the batch run one at a time.
"""

import numpy as np
import pytest

from models import make, oscillator_doc, op, ref, const

WIDTHS = ["off", "2", "4"]
METHODS = ["euler", "rk4", "rk45", "midpoint"]
GRID = np.linspace(0.0, 2.0, 41)


@pytest.fixture(params=WIDTHS)
def width(request, monkeypatch):
    monkeypatch.setenv("VELMO_LOCKSTEP", request.param)
    return request.param


def chain_doc(n):
    """n coupled masses with a tanh damping: too large for whole-step code."""
    rhs = [ref(n + i) for i in range(n)]
    k = ref(2 * n + 1)
    for i in range(n):
        left = ref(2 * n) if i == 0 else ref(i - 1)
        right = ref(i + 1) if i + 1 < n else const(0.0)
        rhs.append(op("sub", op("mul", k, op("sub", op("add", left, right), op("mul", const(2.0), ref(i)))),
                      op("mul", const(0.1), op("tanh", ref(n + i)))))
    return {"n_states": 2 * n, "n_inputs": 1, "n_params": 1, "param_values": [2.0], "rhs": rhs,
            "energy": op("mul", ref(0), ref(0)), "port_outputs": [], "port_values": []}


def runs(model, n_runs, seed, with_params):
    rng = np.random.default_rng(seed)
    x0s = rng.uniform(-1.0, 1.0, (n_runs, model.n_states))
    params = None
    if with_params:
        params = np.asarray(model.params) * rng.uniform(0.5, 1.5, (n_runs, len(model.params)))
    return x0s, params


def alone(model, x0, params, u, interp, method):
    m = model.copy() if hasattr(model, "copy") else model
    saved = m.params
    if params is not None:
        m.params = params
    try:
        return m.simulate(x0, GRID, u, method=method, interp=interp, record_outputs=False), None
    except (RuntimeError, ValueError) as e:
        return None, e
    finally:
        m.params = saved


def check_against_alone(model, x0s, params, u, interp, method):
    batch = model.simulate_batch(x0s, GRID, u, params, method=method, interp=interp, on_error="nan")
    for i in range(len(x0s)):
        res, err = alone(model, x0s[i], None if params is None else params[i], u, interp, method)
        if err is not None:
            assert batch["failed"][i], (i, str(err))
            assert batch["errors"][i] == str(err)
            continue
        assert not batch["failed"][i], (i, batch["errors"][i])
        assert batch["x"][i].tobytes() == res["x"].tobytes(), i
        assert batch["energy"][i].tobytes() == res["energy"].tobytes(), i


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("inputs", [None, "hold", "linear"])
@pytest.mark.parametrize("with_params", [False, True])
@pytest.mark.parametrize("n_runs", [1, 6, 9])
def test_every_run_is_the_run_alone(width, method, inputs, with_params, n_runs):
    model = make(oscillator_doc())
    x0s, params = runs(model, n_runs, n_runs * 7 + 1, with_params)
    u = None if inputs is None else np.sin(1.3 * GRID)[:, None].copy()
    check_against_alone(model, x0s, params, u, inputs or "hold", method)


@pytest.mark.parametrize("method", METHODS)
def test_large_models_stage_by_stage(width, method):
    model = make(chain_doc(20))
    x0s, params = runs(model, 7, 3, True)
    u = np.cos(GRID)[:, None].copy()
    check_against_alone(model, x0s, params, u, "linear", method)


@pytest.mark.parametrize("method", METHODS)
def test_special_values_in_one_lane_only(width, method):
    model = make(oscillator_doc())
    x0s, params = runs(model, 10, 5, True)
    x0s[1, 0] = np.nan
    x0s[6, 1] = np.inf
    params[2, 0] = np.nan
    params[4, 2] = -np.inf
    params[9, 0] = 1e300  # overflows after a few steps
    u = np.sin(GRID)[:, None].copy()
    check_against_alone(model, x0s, params, u, "linear", method)


@pytest.mark.parametrize("method", METHODS)
def test_the_raised_error_is_the_one_of_the_batch_one_at_a_time(monkeypatch, method):
    model = make(oscillator_doc())
    x0s, params = runs(model, 8, 11, True)
    params[5, 0] = np.inf
    raised = {}
    for w in WIDTHS:
        monkeypatch.setenv("VELMO_LOCKSTEP", w)
        with pytest.raises(RuntimeError) as info:
            model.simulate_batch(x0s, GRID, None, params, method=method)
        raised[w] = (str(info.value), info.value.run, info.value.__notes__)
    assert raised["2"] == raised["off"] and raised["4"] == raised["off"]
    assert raised["off"][1] == 5


def test_progress_counts_every_run(width):
    model = make(oscillator_doc())
    x0s, _ = runs(model, 9, 2, False)
    seen = []
    model.simulate_batch(x0s, GRID, method="rk4", progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1] == (9, 9)
