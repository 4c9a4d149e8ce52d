"""step and simulate."""

import numpy as np
import pytest

import velmo_engine
from models import example_doc, make, oscillator_doc, oscillator_rhs, vec

X = vec(1.0, 2.0)
U = vec(0.5)
PARAMS = (4.0, 2.0, 0.5)
METHODS = list(velmo_engine.SOLVERS)


# ---- step --------------------------------------------------------------------------------

def test_step_euler_and_rk4_values(osc):
    dt = 0.125
    f = lambda x: oscillator_rhs(x, U, PARAMS)  # noqa: E731
    assert osc.step(X, U, 0.0, dt, "euler").tolist() == (X + dt * f(X)).tolist()
    k1 = f(X)
    k2 = f(X + dt / 2 * k1)
    k3 = f(X + dt / 2 * k2)
    k4 = f(X + dt * k3)
    expected = X + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    assert np.allclose(osc.step(X, U, 0.0, dt, "rk4"), expected, rtol=1e-14, atol=0)


@pytest.mark.parametrize("method", METHODS)
def test_step_accuracy(method):
    # dx/dt = u - 2x from x = 1 with u = 3: x(t) = 1.5 - 0.5 exp(-2t).
    m = make(example_doc())
    dt = 0.01
    x1 = m.step(vec(1.0), vec(3.0), 0.0, dt, method)
    exact = 1.5 - 0.5 * np.exp(-2 * dt)
    tolerance = {"euler": 1e-3, "rk4": 1e-10, "rk45": 1e-8, "midpoint": 1e-5}[method]
    assert abs(x1[0] - exact) < tolerance


@pytest.mark.parametrize("method", METHODS)
def test_step_matches_one_interval_of_simulate(osc, method):
    # A step is one output interval of a simulation with held input.
    dt = 0.25
    stepped = osc.step(X, U, 0.0, dt, method)
    sim = osc.simulate(X, vec(0.0, dt), np.array([[0.5], [0.5]]), method=method)
    assert stepped.tobytes() == sim["x"][1].tobytes()


def test_step_default_method_is_midpoint(osc):
    assert osc.step(X, U, 0.0, 0.1).tobytes() == osc.step(X, U, 0.0, 0.1, "midpoint").tobytes()
    assert osc.step(X, U, 0.0, 0.1, "auto").tobytes() == osc.step(X, U, 0.0, 0.1).tobytes()


def test_step_zero_input(osc):
    assert osc.step(X, None, 0.0, 0.1, "rk4").tolist() == \
        osc.step(X, vec(0.0), 0.0, 0.1, "rk4").tolist()
    e = make({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
              "rhs": [["neg", ["ref", 0]]]})
    assert e.step(vec(1.0), None, 0.0, 0.1, "euler").tolist() == [0.9]
    assert e.step(vec(1.0), np.zeros(0), 0.0, 0.1, "euler").tolist() == [0.9]


def test_step_input_is_constant_over_the_step(osc):
    # The time slot is read by no rhs expression; a constant u gives the same
    # result whatever t is.
    a = osc.step(X, U, 0.0, 0.2, "rk4")
    b = osc.step(X, U, 10.0, 0.2, "rk4")
    assert a.tolist() == b.tolist()


def test_step_leaves_x_unchanged_and_returns_new_array(osc):
    x = X.copy()
    for method in METHODS:
        r = osc.step(x, U, 0.0, 0.1, method)
        assert r is not x and not np.shares_memory(r, x)
        assert x.tolist() == [1.0, 2.0]
        assert r.dtype == np.float64 and r.flags.c_contiguous and r.flags.writeable


def test_step_rk45_without_positive_dt_returns_a_copy(osc):
    for dt in (0.0, -0.5):
        r = osc.step(X, U, 1.0, dt, "rk45")
        assert r.tolist() == X.tolist()
        assert r is not X


@pytest.mark.parametrize("method", ["euler", "rk4", "midpoint"])
def test_step_backwards(method):
    m = make(example_doc())
    forward = m.step(vec(1.0), vec(0.0), 0.0, 0.1, method)[0]
    backward = m.step(vec(1.0), vec(0.0), 0.0, -0.1, method)[0]
    assert forward < 1.0 < backward


def test_step_non_finite_result(square):
    with pytest.raises(RuntimeError) as info:
        square.step(vec(1e300), None, 0.5, 1.0, "euler")
    assert str(info.value) == "the state became non-finite at t = 1.5"


@pytest.mark.parametrize("method", ["midpoint", "rk45"])
def test_step_numerical_failures(square, method):
    with pytest.raises(RuntimeError, match="^the implicit step at t = .* did not converge: "):
        square.step(vec(1.0), None, 0.0, 10.0, method)


def test_step_max_newton_zero_fails_the_implicit_step(osc):
    with pytest.raises(RuntimeError, match="^the implicit step at t = 0 did not converge: "):
        osc.step(X, U, 0.0, 0.1, "midpoint", max_newton=0)
    # The explicit methods do not use Newton at all.
    osc.step(X, U, 0.0, 0.1, "rk4", max_newton=0)


STEP_ERRORS = [
    ((np.zeros(3), U, 0.0, 0.1), {}, ValueError, "state has 3 entries, the model has 2 states"),
    ((X, np.zeros(2), 0.0, 0.1), {}, ValueError, "input has 2 entries, the model has 1 inputs"),
    ((np.zeros(3), np.zeros(2), 0.0, 0.1), {}, ValueError,
     "state has 3 entries, the model has 2 states"),
    ((np.zeros(8)[::2], U, 0.0, 0.1), {}, TypeError, "The given array is not contiguous"),
    ((X, np.zeros(4)[::2], 0.0, 0.1), {}, TypeError, "The given array is not contiguous"),
    ((X, U, 0.0, 0.1, "RK4"), {}, ValueError,
     'unknown solver "RK4"; choose euler, rk4, rk45 or midpoint'),
    ((X, U, 0.0, 0.1, ""), {}, ValueError, 'unknown solver ""; choose euler, rk4, rk45 or midpoint'),
    # The method name is looked at before the lengths, the contiguity before the name.
    ((np.zeros(3), U, 0.0, 0.1, "nope"), {}, ValueError,
     'unknown solver "nope"; choose euler, rk4, rk45 or midpoint'),
    ((np.zeros(8)[::2], U, 0.0, 0.1, "nope"), {}, TypeError, "The given array is not contiguous"),
    ((X, U, 0.0, 0.1, "nope"), {"max_newton": -1}, OverflowError, None),
]


@pytest.mark.parametrize("args, kwargs, exc, message", STEP_ERRORS)
def test_step_errors(osc, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        osc.step(*args, **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


# ---- simulate --------------------------------------------------------------------------

GRID = np.linspace(0.0, 1.0, 11)


def test_simulate_result_layout(osc):
    u = np.linspace(0.0, 1.0, 11).reshape(11, 1)
    r = osc.simulate(X, GRID, u, method="rk4")
    assert list(r) == ["t", "x", "u", "energy", "supplied_power", "outputs", "stats"]
    shapes = {"t": (11,), "x": (11, 2), "u": (11, 1), "energy": (11,),
              "supplied_power": (11,), "outputs": (11, 3)}
    for key, shape in shapes.items():
        a = r[key]
        assert type(a) is np.ndarray and a.dtype == np.float64, key
        assert a.shape == shape, key
        assert a.flags.c_contiguous and a.flags.writeable, key
    for key in ("x", "u", "outputs"):
        assert isinstance(r[key].base, np.ndarray) and r[key].base.ndim == 1
    stats = r["stats"]
    assert list(stats) == ["steps", "rhs_evals", "newton_iterations", "jacobian_evals",
                           "rejected_steps", "method"]
    assert all(type(stats[k]) is int for k in list(stats)[:5])
    assert stats["method"] == "rk4"
    assert stats["steps"] == 10 and stats["rhs_evals"] == 40
    assert stats["newton_iterations"] == stats["jacobian_evals"] == stats["rejected_steps"] == 0


def test_simulate_values(osc):
    u = np.linspace(0.0, 1.0, 11).reshape(11, 1)
    r = osc.simulate(X, GRID, u, method="rk4")
    assert r["x"][0].tolist() == X.tolist()
    # Each interval is one rk4 step with the interval's held input.
    for k in range(10):
        step = osc.step(r["x"][k], u[k], GRID[k], GRID[k + 1] - GRID[k], "rk4")
        assert step.tobytes() == r["x"][k + 1].tobytes()
    for k in range(11):
        x, uk, t = r["x"][k], r["u"][k], GRID[k]
        assert r["energy"][k] == osc.energy(x)
        assert r["supplied_power"][k] == osc.supplied_power(x, uk, t)
        assert r["outputs"][k].tolist() == osc.outputs(x, uk, t).tolist()


def test_simulate_t_is_a_copy(osc):
    grid = GRID.copy()
    r = osc.simulate(X, grid, method="euler")
    assert r["t"] is not grid and not np.shares_memory(r["t"], grid)
    assert r["t"].tolist() == grid.tolist()
    r["t"][0] = 5.0
    assert grid[0] == 0.0


def test_simulate_results_of_a_loop_stay_their_own(osc):
    # Results large enough that their memory is handed from one result to the
    # next: live results never share it, and a result made from a freed one's
    # memory holds only its own values.
    grid = np.linspace(0.0, 1.0, 20001)
    u = np.linspace(0.0, 1.0, grid.size).reshape(-1, 1)
    first = osc.simulate(X, grid, u, method="rk4")
    kept = {k: first[k].copy() for k in ("t", "x", "u", "energy", "supplied_power", "outputs")}
    second = osc.simulate(2 * X, grid, u, method="rk4")
    for k, v in kept.items():
        assert first[k].tobytes() == v.tobytes(), k
        assert not np.shares_memory(first[k], second[k]), k
    del first
    for _ in range(3):
        again = osc.simulate(X, grid, u, method="rk4")
        for k, v in kept.items():
            assert again[k].tobytes() == v.tobytes(), k
        del again
    assert second["x"][0].tolist() == (2 * X).tolist()


def test_simulate_record_flags(osc):
    r = osc.simulate(X, GRID, record_energy=False, record_outputs=False, method="euler")
    assert list(r) == ["t", "x", "u", "energy", "supplied_power", "outputs", "stats"]
    assert r["energy"].shape == (0,)
    assert r["supplied_power"].shape == (0,)
    assert r["outputs"].shape == (11, 0)
    assert r["x"].shape == (11, 2)


def test_simulate_zero_inputs(osc):
    r = osc.simulate(X, GRID, method="rk4")
    assert r["u"].tolist() == [[0.0]] * 11
    assert r["x"].tobytes() == osc.simulate(X, GRID, np.zeros((11, 1)), method="rk4")["x"].tobytes()


def test_simulate_without_states_inputs_or_outputs(empty):
    r = empty.simulate(np.zeros(0), vec(0.0, 1.0, 2.0))
    assert r["x"].shape == (3, 0)
    assert r["u"].shape == (3, 0)
    assert r["outputs"].shape == (3, 0)
    assert r["energy"].tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("interp, recorded", [("hold", [1.0, 2.0, 2.0]),
                                              ("zoh", [1.0, 2.0, 2.0]),
                                              ("previous", [1.0, 2.0, 2.0]),
                                              ("linear", [1.0, 2.0, 3.0])])
def test_simulate_interpolation(example, interp, recorded):
    r = example.simulate(vec(0.0), vec(0.0, 1.0, 2.0), np.array([[1.0], [2.0], [3.0]]),
                         interp=interp)
    assert r["u"][:, 0].tolist() == recorded


@pytest.mark.parametrize("name, canonical", [("adaptive", "rk45"), ("auto", "midpoint"),
                                             ("implicit_midpoint", "midpoint"),
                                             ("euler", "euler"), ("rk4", "rk4"),
                                             ("rk45", "rk45"), ("midpoint", "midpoint")])
def test_simulate_reports_canonical_method(osc, name, canonical):
    r = osc.simulate(X, GRID, method=name)
    assert r["stats"]["method"] == canonical
    assert r["x"].tobytes() == osc.simulate(X, GRID, method=canonical)["x"].tobytes()


def test_simulate_default_method_is_midpoint(osc):
    r = osc.simulate(X, GRID)
    assert r["stats"]["method"] == "midpoint"
    assert r["stats"]["steps"] == 10
    assert r["stats"]["newton_iterations"] > 0 and r["stats"]["jacobian_evals"] > 0


def test_simulate_rk45_counts_substeps(osc):
    r = osc.simulate(X, vec(0.0, 5.0), method="rk45", rtol=1e-10, atol=1e-12)
    assert r["stats"]["steps"] > 1
    assert r["stats"]["rhs_evals"] == 7 * (r["stats"]["steps"] + r["stats"]["rejected_steps"])


def test_simulate_tolerances_reach_the_engine(osc):
    loose = osc.simulate(X, vec(0.0, 5.0), method="rk45", rtol=1e-3, atol=1e-3)
    tight = osc.simulate(X, vec(0.0, 5.0), method="rk45", rtol=1e-11, atol=1e-13)
    assert loose["stats"]["steps"] < tight["stats"]["steps"]


def test_simulate_u_transposed_is_read_row_major(example):
    # Only the element count is checked; the elements are read in row-major
    # order whatever the shape.
    grid = vec(0.0, 1.0, 2.0, 3.0)
    rows = np.array([[1.0], [2.0], [3.0], [4.0]])
    reference = example.simulate(vec(0.0), grid, rows, method="rk4")
    for u in (rows.T, rows.T.copy(), np.asfortranarray(rows.T)):
        r = example.simulate(vec(0.0), grid, u, method="rk4")
        assert r["x"].tobytes() == reference["x"].tobytes()
        assert r["u"].tolist() == reference["u"].tolist()


def test_simulate_accepts_non_contiguous_u(osc):
    wide = np.zeros((11, 4))
    wide[:, 2] = np.arange(11.0)
    r = osc.simulate(X, GRID, wide[:, 2:3], method="rk4")
    assert r["u"][:, 0].tolist() == [float(k) for k in range(10)] + [9.0]


SIMULATE_ERRORS = [
    ((np.zeros(3), GRID), {}, ValueError, "initial state has 3 entries, the model has 2 states"),
    ((np.zeros(3), vec(0.0)), {}, ValueError, "initial state has 3 entries, the model has 2 states"),
    ((X, vec(0.0)), {}, ValueError, "the time grid needs at least two points"),
    ((X, vec(0.0, 1.0, 1.0)), {}, ValueError,
     "the time grid must be strictly increasing (t[2] = 1 after t[1] = 1)"),
    ((X, vec(0.0, 0.5, np.nan)), {}, ValueError,
     "the time grid must be strictly increasing (t[2] = NaN after t[1] = 0.5)"),
    ((X, vec(0.0, 1.0, 2.0), np.zeros((3, 2))), {}, ValueError,
     "inputs must be len(t) x n_inputs = 3 x 1 = 3 values, got 6"),
    ((X, GRID), {"method": "RK4"}, ValueError,
     'unknown solver "RK4"; choose euler, rk4, rk45 or midpoint'),
    ((X, GRID), {"interp": "Linear"}, ValueError,
     'unknown input interpolation "Linear"; choose hold or linear'),
    ((X, GRID), {"interp": 'a"b\\c\td'}, ValueError,
     'unknown input interpolation "a\\"b\\\\c\\td"; choose hold or linear'),
    # The method is looked at before the interpolation, both before contiguity.
    ((X, GRID), {"method": "bad", "interp": "worse"}, ValueError,
     'unknown solver "bad"; choose euler, rk4, rk45 or midpoint'),
    ((np.zeros(4)[::2], GRID), {"method": "bad"}, ValueError,
     'unknown solver "bad"; choose euler, rk4, rk45 or midpoint'),
    ((np.zeros(4)[::2], np.zeros(4)[::2]), {}, TypeError, "The given array is not contiguous"),
    ((X, np.linspace(0, 1, 22)[::2]), {}, TypeError, "The given array is not contiguous"),
]


@pytest.mark.parametrize("args, kwargs, exc, message", SIMULATE_ERRORS)
def test_simulate_errors(osc, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        osc.simulate(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_simulate_input_rows_for_model_without_inputs(empty):
    grid = vec(0.0, 1.0)
    assert empty.simulate(np.zeros(0), grid, np.zeros((0, 0)))["u"].shape == (2, 0)
    with pytest.raises(ValueError) as info:
        empty.simulate(np.zeros(0), grid, np.zeros((2, 1)))
    assert str(info.value) == "the model has no inputs but inputs were given"


def test_simulate_non_finite_state(square):
    with pytest.raises(RuntimeError) as info:
        square.simulate(vec(1e100), vec(0.0, 0.25, 0.5, 0.75), method="euler")
    # 1e100 -> 2.5e199 -> inf in the second interval.
    assert str(info.value) == "the state became non-finite at t = 0.5"
    with pytest.raises(RuntimeError) as info:
        square.simulate(vec(np.inf), vec(0.0, 0.25))
    assert str(info.value) == "the state became non-finite at t = 0"


def test_simulate_leaves_arguments_and_model_unchanged(osc):
    x0, grid, u = X.copy(), GRID.copy(), np.ones((11, 1))
    osc.simulate(x0, grid, u)
    assert x0.tolist() == X.tolist() and grid.tolist() == GRID.tolist()
    assert u.tolist() == [[1.0]] * 11
    assert osc.params.tolist() == list(PARAMS)


def test_simulate_uses_assigned_params():
    a = make(oscillator_doc())
    b = make(oscillator_doc())
    b.params = vec(1.0, 1.0, 1.0)
    ra = a.simulate(X, GRID, method="rk4")
    rb = b.simulate(X, GRID, method="rk4")
    assert ra["x"].tobytes() != rb["x"].tobytes()
    a.params = vec(1.0, 1.0, 1.0)
    assert a.simulate(X, GRID, method="rk4")["x"].tobytes() == rb["x"].tobytes()
