"""Work done in pool worker processes: importable by name, so that spawned
and forkserver workers can unpickle the calls."""

import numpy as np

import velmo_engine

GRID = np.linspace(0.0, 3.0, 31)
U_ROWS = np.linspace(-1.0, 1.0, 31).reshape(31, 1)
X0S = np.array([[1.0, 0.0], [0.0, 1.0], [-2.0, 0.5]])


def results(model):
    """Everything a model computes from fixed arguments, as raw bytes."""
    x = np.zeros(model.n_states)
    x[:] = 0.5
    u = np.full(model.n_inputs, 0.25)
    out = [model.params.tobytes(), model.rhs(x, u, 0.5).tobytes(),
           model.jacobian(x, u, 0.5).tobytes()]
    u_rows = U_ROWS if model.n_inputs == 1 else None
    for method in velmo_engine.SOLVERS:
        r = model.simulate(x, GRID, u_rows, method=method, interp="linear")
        out += [r[k].tobytes() for k in ("x", "u", "energy", "supplied_power", "outputs")]
    if model.n_states == 2:
        b = model.simulate_batch(X0S, GRID, u_rows, method="rk45")
        out += [b["x"].tobytes(), b["energy"].tobytes()]
    return out


def remote_results(model):
    """The worker's results for a model that came in a pickle, with its document."""
    return model.__reduce__()[1][0], results(model)


def changed_in_worker(model, params):
    """A model whose parameters the worker changed, sent back in a pickle."""
    model.params = params
    return model
