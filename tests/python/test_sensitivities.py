"""Model.simulate_sensitivities: the exact derivative of the discrete scheme,
the bits of simulate, central differences of the engine's own trajectories
on every shared benchmark model, and the argument rules."""

import json
from pathlib import Path

import numpy as np
import pytest

from models import make, op, ref

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "benchmarks" / "models"
SCENARIOS = json.loads((MODELS / "scenarios.json").read_text())
FIXED_STEP = ["euler", "rk4"]


def decay():
    """dx/dt = -p x with the output y = p x."""
    return make({
        "n_states": 1, "n_inputs": 0, "n_params": 1, "param_values": [0.7],
        "rhs": [op("mul", op("neg", ref(1)), ref(0))],
        "energy": ["const", 0.0], "grad_H": [["const", 0.0]],
        "outputs": [op("mul", ref(1), ref(0))], "output_names": ["y"],
    })


GRID = np.array([0.0, 0.1, 0.25, 0.3, 0.55, 0.8, 1.0, 1.5, 1.6])


def growth(method, z):
    """The one-step factor of dx/dt = lambda x with z = lambda h, and its derivative in z."""
    if method == "euler":
        return 1.0 + z, 1.0
    return (1.0 + z + z * z / 2 + z ** 3 / 6 + z ** 4 / 24,
            1.0 + z + z * z / 2 + z ** 3 / 6)


@pytest.mark.parametrize("method", FIXED_STEP)
def test_decay_matches_the_discrete_schemes_derivative(method):
    m, p, x0 = decay(), 0.7, 1.3
    r = m.simulate_sensitivities(np.array([x0]), GRID, method=method, wrt="both")
    x = r["x"][:, 0]
    want_p, want_x0 = [0.0], [1.0]
    for k in range(len(GRID) - 1):
        h = GRID[k + 1] - GRID[k]
        g, dg = growth(method, -p * h)
        want_p.append(g * want_p[-1] - h * dg * x[k])
        want_x0.append(g * want_x0[-1])
    np.testing.assert_allclose(r["dx_dp"][:, 0, 0], want_p, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(r["dx_dx0"][:, 0, 0], want_x0, rtol=1e-13)
    np.testing.assert_allclose(r["doutputs_dp"][:, 0, 0], x + p * np.array(want_p), rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(r["doutputs_dx0"][:, 0, 0], p * np.array(want_x0), rtol=1e-13)


@pytest.mark.parametrize("method", ["euler", "rk4", "rk45", "midpoint"])
@pytest.mark.parametrize("wrt, keys", [
    ("params", {"dx_dp", "doutputs_dp"}),
    ("x0", {"dx_dx0", "doutputs_dx0"}),
    ("both", {"dx_dp", "doutputs_dp", "dx_dx0", "doutputs_dx0"}),
])
def test_states_and_outputs_are_simulates_bits(osc, method, wrt, keys):
    t = np.linspace(0.0, 2.0, 21)
    u = np.sin(t)[:, None].copy()
    x0 = np.array([0.3, -0.2])
    r = osc.simulate_sensitivities(x0, t, u, method=method, interp="linear", wrt=wrt)
    plain = osc.simulate(x0, t, u, method=method, interp="linear")
    assert set(r) == {"x", "outputs", "stats"} | keys
    assert r["x"].tobytes() == plain["x"].tobytes()
    assert r["outputs"].tobytes() == plain["outputs"].tobytes()
    assert r["stats"] == plain["stats"]
    shapes = {"dx_dp": (21, 2, 3), "doutputs_dp": (21, 3, 3), "dx_dx0": (21, 2, 2), "doutputs_dx0": (21, 3, 2)}
    for key in keys:
        assert r[key].shape == shapes[key]
    if "dx_dx0" in keys:
        np.testing.assert_array_equal(r["dx_dx0"][0], np.eye(2))


def test_midpoint_decay_follows_the_implicit_function_theorem():
    m, p, x0 = decay(), 0.7, 1.3
    r = m.simulate_sensitivities(np.array([x0]), GRID, method="midpoint", wrt="both")
    x = r["x"][:, 0]
    want_p, want_x0 = [0.0], [1.0]
    for k in range(len(GRID) - 1):
        h, xm = GRID[k + 1] - GRID[k], (x[k] + x[k + 1]) * 0.5
        want_p.append(((1 - p * h / 2) * want_p[-1] - h * xm) / (1 + p * h / 2))
        want_x0.append((1 - p * h / 2) * want_x0[-1] / (1 + p * h / 2))
    np.testing.assert_allclose(r["dx_dp"][:, 0, 0], want_p, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(r["dx_dx0"][:, 0, 0], want_x0, rtol=1e-13)


def scenario_inputs(spec, t, n_inputs):
    amp, omega = spec.get("amp", []), spec.get("omega", [])
    if n_inputs == 0:
        return None
    return np.array([[a * np.sin(w * ti) for a, w in zip(amp, omega)] for ti in t])


@pytest.mark.parametrize("method", FIXED_STEP)
@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_bench_models_agree_with_central_differences(name, method):
    spec = SCENARIOS[name]
    m = make(json.loads((MODELS / spec["document"]).read_text()))
    # Steps the explicit methods are stable with (the stiff oscillator needs small ones).
    t = np.arange(26) * (5e-4 if name == "vdp_stiff" else 0.02)
    u = scenario_inputs(spec, t, m.n_inputs)
    x0 = np.array(spec["x0"], dtype=np.float64)
    r = m.simulate_sensitivities(x0, t, u, method=method, interp=spec["interp"], wrt="both")
    p0 = m.params.copy()

    def run(p, x):
        m.params = p
        return m.simulate(x, t, u, method=method, interp=spec["interp"])["x"]

    compared = 0
    for j in range(m.n_params + m.n_states):
        def moved(h):
            p, x = p0.copy(), x0.copy()
            if j < m.n_params:
                p[j] += h
            else:
                x[j - m.n_params] += h
            return p, x
        scale = 1e-6 * max(1.0, abs(p0[j]) if j < m.n_params else abs(x0[j - m.n_params]))
        quotients = [(run(*moved(h)) - run(*moved(-h))) / (2 * h) for h in (scale, scale / 4)]
        m.params = p0
        got = r["dx_dp"][:, :, j] if j < m.n_params else r["dx_dx0"][:, :, j - m.n_params]
        # Only where the two step sizes agree is the trajectory smooth in the direction.
        smooth = np.abs(quotients[0] - quotients[1]) <= 1e-7 * (1 + np.abs(quotients[1]))
        compared += int(smooth.sum())
        np.testing.assert_allclose(got[smooth], quotients[1][smooth], rtol=1e-6, atol=1e-6)
    assert compared > 0.9 * len(t) * m.n_states * (m.n_params + m.n_states)


def test_unknown_wrt_names_the_choices(osc):
    with pytest.raises(ValueError, match="unknown wrt \"p\"; choose params, x0 or both"):
        osc.simulate_sensitivities(np.zeros(2), np.array([0.0, 1.0]), method="euler", wrt="p")


def test_argument_errors_are_simulates(osc):
    t = np.array([0.0, 1.0])
    for bad in (dict(x0=np.zeros(3), t=t), dict(x0=np.zeros(2), t=np.array([1.0, 0.0]))):
        with pytest.raises(ValueError) as plain:
            osc.simulate(bad["x0"], bad["t"], method="euler")
        with pytest.raises(ValueError) as sens:
            osc.simulate_sensitivities(bad["x0"], bad["t"], method="euler")
        assert str(sens.value) == str(plain.value)
