"""The fitting example, run as a user runs it from a checkout."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "fit_parameters.py"
TRUE = {"k": 1.0, "alpha": 0.5, "c": 0.1}
ESTIMATE = re.compile(r"(-?\d+\.\d+) \+- (\d+\.\d+)")


def test_every_fit_recovers_the_true_parameters_within_the_noise(tmp_path):
    pytest.importorskip("scipy")
    pytest.importorskip("matplotlib")
    done = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    header = lines[0].split()
    assert header[2:5] == list(TRUE)
    rows = {tuple(line.split()[:2]): line for line in lines
            if line.split()[:1] in (["rk4"], ["rk45"]) and ESTIMATE.search(line)}
    assert set(rows) == {(m, j) for m in ("rk4", "rk45") for j in ("exact", "2-point")}
    for (method, jacobian), line in rows.items():
        estimates = [(float(v), float(e)) for v, e in ESTIMATE.findall(line)]
        assert len(estimates) == len(TRUE), line
        for (value, error), truth in zip(estimates, TRUE.values()):
            # The standard error is that of the noise: small, but not zero.
            assert 0.0 < error < 0.05 * truth, line
            assert abs(value - truth) <= 4.0 * error, line
        residuals, jacobians, difference_runs = (int(c) for c in line.split()[-4:-1])
        assert residuals > 0 and jacobians > 0, line
        # scipy's differences take a run per fitted parameter per Jacobian;
        # exact sensitivities take none.
        if jacobian == "exact":
            assert difference_runs == 0, line
        else:
            assert difference_runs == len(TRUE) * jacobians, line
    plot = Path(next(l for l in lines if l.startswith("plot written to"))[len("plot written to "):])
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
