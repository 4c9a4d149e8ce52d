"""Type checkers find the module's types in the installed distribution."""

import os
import subprocess
import sys
from importlib import metadata

SAMPLE = '''\
import numpy as np
import velmo_engine

m = velmo_engine.Model("{}")
reveal_type(m.n_states)
reveal_type(velmo_engine.SOLVERS)
res = m.simulate(np.zeros(1), np.linspace(0.0, 1.0, 3))
reveal_type(res["stats"]["steps"])
wrong: str = m.energy(np.zeros(1))
m.simulate_batch(np.zeros((2, 1)), np.zeros(3), method=3)
batch = m.simulate_batch(np.zeros((2, 1)), np.zeros(3), on_error="nan", max_threads=2,
                         progress=lambda done, total: None)
failed_runs: list[int] = [i for i, e in enumerate(batch["errors"]) if e is not None]
m.simulate(np.zeros(1), np.zeros(3), progress=True)
m.simulate_batch(np.zeros((2, 1)), np.zeros(3), on_error="skip")
'''


def test_both_stubs_are_installed_with_the_module():
    files = {str(f).replace(os.sep, "/") for f in metadata.files("velmo_engine")}
    assert "velmo_engine.pyi" in files
    assert "velmo_engine-stubs/__init__.pyi" in files
    assert any(f.startswith("velmo_engine.abi3") for f in files)


def test_mypy_checks_user_code_against_the_installed_stub(tmp_path):
    # run away from the checkout so that only the installed distribution is seen
    user = tmp_path / "user_code.py"
    user.write_text(SAMPLE)
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", str(user.name)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    lines = done.stdout.splitlines()
    # older mypy releases spell builtin types with their module
    notes = [line.split(": note: ", 1)[1].replace("builtins.", "")
             for line in lines if ": note: " in line]
    errors = [line.split(": error: ", 1)[1] for line in lines if ": error: " in line]
    assert notes == [
        'Revealed type is "int"',
        'Revealed type is "list[str]"',
        'Revealed type is "int"',
    ], done.stdout + done.stderr
    assert len(errors) == 3, done.stdout
    assert errors[0].startswith('Incompatible types in assignment (expression has type "float"')
    assert errors[1].startswith('Argument "method" to "simulate_batch" of "Model" has '
                                'incompatible type "int"; expected "str"')
    assert errors[2].startswith('Argument "on_error" to "simulate_batch" of "Model" has '
                                'incompatible type')


def test_the_stubs_method_names_are_the_modules_solvers():
    import ast

    import velmo_engine

    for name in ("velmo_engine.pyi", "velmo_engine-stubs/__init__.pyi"):
        stub = next(f for f in metadata.files("velmo_engine")
                    if str(f).replace(os.sep, "/") == name)
        tree = ast.parse(stub.read_text())
        method = next(node.value for node in tree.body
                      if isinstance(node, ast.Assign) and node.targets[0].id == "_Method")
        names = [elt.value for elt in method.slice.elts]
        assert names == velmo_engine.SOLVERS, name
