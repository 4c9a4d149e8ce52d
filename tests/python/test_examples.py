"""The main job: the shipped Duffing document and the demo that simulates it."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import velmo_engine

ROOT = Path(__file__).resolve().parents[2]
MODEL = ROOT / "examples" / "models" / "duffing.json"
DEMO = ROOT / "examples" / "duffing_demo.py"


def test_shipped_model_loads_with_its_port_and_jacobian():
    m = velmo_engine.Model(MODEL.read_text())
    assert (m.n_states, m.n_inputs, m.n_params) == (2, 1, 4)
    assert m.has_jacobian
    assert m.output_names == ["position", "velocity", "spring_force"]
    # The analytic Jacobian agrees with forward differences of the rhs.
    x, u = np.array([0.7, -0.3]), np.array([0.2])
    analytic = m.jacobian(x, u, 0.0)
    h = 1e-6
    for j in range(2):
        dx = np.zeros(2)
        dx[j] = h
        column = (m.rhs(x + dx, u, 0.0) - m.rhs(x - dx, u, 0.0)) / (2 * h)
        np.testing.assert_allclose(analytic[:, j], column, rtol=1e-6, atol=1e-8)
    # The port supplies u times the velocity p/m.
    assert m.supplied_power(x, u, 0.0) == pytest.approx(u[0] * m.port_outputs(x, u, 0.0)[0])


def test_demo_runs_every_method_and_writes_the_plot(tmp_path):
    pytest.importorskip("matplotlib")
    done = subprocess.run([sys.executable, str(DEMO)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    for name in velmo_engine.SOLVERS:
        assert any(line.split()[:1] == [name] for line in lines), name
    assert "energy balance closes for rk4, rk45, midpoint" in done.stdout
    plot = Path(next(l for l in lines if l.startswith("plot written to"))[len("plot written to "):])
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
