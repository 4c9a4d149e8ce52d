"""No reference or memory leaks, on success paths and on failure paths."""

import copy
import gc
import json
import os
import pickle
import sys
import tracemalloc

import numpy as np
import pytest

import velmo_engine
from models import make, oscillator_doc, square_doc, vec

X = vec(1.0, 2.0)
U = vec(0.5)
X_LONG = np.zeros(3)
X_STRIDED = np.zeros(8)[::2]
GRID = np.linspace(0.0, 1.0, 2000)
U_ROWS = np.ones((2000, 1))
X0S = np.array([[1.0, 0.0], [0.5, 0.5], [0.0, 1.0], [2.0, -1.0]])
PARAM_ROWS = np.array([[4.0, 2.0, 0.5], [1.0, 1.0, 1.0], [2.0, 2.0, 2.0], [3.0, 1.0, 0.0]])
NEW_PARAMS = vec(4.0, 2.0, 0.5)
LIST_ARG = [1.0, 2.0]
DOC_TEXT = json.dumps(oscillator_doc())
BAD_DOC = '{"n_states": 1}'
SQUARE = make(square_doc())
BIG = vec(1e300)


class Forged:
    """Pickles as a Model call with the given arguments and state."""

    def __init__(self, args, state):
        self.args = args
        self.state = state

    def __reduce__(self):
        return velmo_engine.Model, self.args, self.state


BAD_DOC_PICKLE = pickle.dumps(Forged((BAD_DOC,), NEW_PARAMS))
BAD_STATE_PICKLE = pickle.dumps(Forged((DOC_TEXT,), X))


class FloatRaising:
    def __float__(self):
        try:
            raise KeyError("root")
        except KeyError as cause:
            raise TypeError("no float") from cause


BAD_FLOAT = FloatRaising()

# Objects whose reference counts must not change across calls.
WATCHED = [X, U, X_LONG, X_STRIDED, GRID, U_ROWS, X0S, PARAM_ROWS, NEW_PARAMS, LIST_ARG,
           DOC_TEXT, BAD_DOC, BAD_FLOAT, SQUARE, BIG]


def fails(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{fn!r} did not raise {exc.__name__}")


def set_params(m, value):
    m.params = value


def del_params(m):
    del m.params


CALLS = [
    ("construct", lambda m: velmo_engine.Model(DOC_TEXT)),
    ("construct-malformed", lambda m: fails(ValueError, velmo_engine.Model, BAD_DOC)),
    ("construct-bytes", lambda m: fails(TypeError, velmo_engine.Model, b"{}")),
    ("pickle", lambda m: pickle.loads(pickle.dumps(m, pickle.HIGHEST_PROTOCOL))),
    ("pickle-2", lambda m: pickle.loads(pickle.dumps(m, 2))),
    ("pickle-bad-document", lambda m: fails(ValueError, pickle.loads, BAD_DOC_PICKLE)),
    ("pickle-bad-state", lambda m: fails(ValueError, pickle.loads, BAD_STATE_PICKLE)),
    ("setstate", lambda m: m.__setstate__(NEW_PARAMS)),
    ("setstate-list", lambda m: fails(TypeError, m.__setstate__, LIST_ARG)),
    ("copy", lambda m: copy.copy(m)),
    ("deepcopy", lambda m: copy.deepcopy(m)),
    ("construct-binding", lambda m: fails(TypeError, velmo_engine.Model, DOC_TEXT, json=DOC_TEXT)),
    ("getters", lambda m: (m.n_states, m.n_inputs, m.n_params, m.output_names, m.params,
                           m.has_jacobian, repr(m))),
    ("params-set", lambda m: set_params(m, NEW_PARAMS)),
    ("params-set-length", lambda m: fails(ValueError, set_params, m, X)),
    ("params-set-list", lambda m: fails(TypeError, set_params, m, LIST_ARG)),
    ("params-set-strided", lambda m: fails(TypeError, set_params, m, X_STRIDED)),
    ("params-delete", lambda m: fails(AttributeError, del_params, m)),
    ("rhs", lambda m: m.rhs(X, U, 0.5)),
    ("rhs-keywords", lambda m: m.rhs(t=0.5, x=X, u=None)),
    ("jacobian", lambda m: m.jacobian(X, U)),
    ("energy", lambda m: m.energy(X)),
    ("grad_h", lambda m: m.grad_h(X)),
    ("outputs", lambda m: m.outputs(X, U, 1.0)),
    ("port_outputs", lambda m: m.port_outputs(X, U)),
    ("supplied_power", lambda m: m.supplied_power(X, U)),
    ("rhs-too-many", lambda m: fails(TypeError, m.rhs, X, U, 0.0, 1)),
    ("rhs-unexpected", lambda m: fails(TypeError, m.rhs, X, y=U)),
    ("rhs-missing", lambda m: fails(TypeError, m.rhs)),
    ("rhs-list", lambda m: fails(TypeError, m.rhs, LIST_ARG)),
    ("rhs-float-cause", lambda m: fails(TypeError, m.rhs, X, U, BAD_FLOAT)),
    ("rhs-strided", lambda m: fails(TypeError, m.rhs, X_STRIDED)),
    ("rhs-length", lambda m: fails(ValueError, m.rhs, X_LONG)),
    ("grad_h-length", lambda m: fails(ValueError, m.grad_h, X_LONG)),
    ("step", lambda m: m.step(X, U, 0.0, 0.1)),
    ("step-rk45", lambda m: m.step(X, None, 0.0, 0.1, "rk45")),
    ("step-unknown", lambda m: fails(ValueError, m.step, X, U, 0.0, 0.1, "nope")),
    ("step-overflow", lambda m: fails(OverflowError, m.step, X, U, 0.0, 0.1, max_newton=-1)),
    ("step-non-finite", lambda m: fails(RuntimeError, SQUARE.step, BIG, None, 0.0, 1.0, "euler")),
    ("step-no-convergence", lambda m: fails(RuntimeError, m.step, X, U, 0.0, 0.1, max_newton=0)),
    ("simulate", lambda m: m.simulate(X, GRID, U_ROWS, method="rk4")),
    ("simulate-midpoint", lambda m: m.simulate(X, GRID, record_outputs=False)),
    ("simulate-strided-u", lambda m: m.simulate(X, GRID, U_ROWS[::-1], method="euler")),
    ("simulate-interp", lambda m: fails(ValueError, m.simulate, X, GRID, interp="cubic")),
    ("simulate-grid", lambda m: fails(ValueError, m.simulate, X, X_LONG)),
    ("simulate-flag", lambda m: fails(TypeError, m.simulate, X, GRID, record_energy=1)),
    ("simulate-non-finite", lambda m: fails(RuntimeError, SQUARE.simulate, BIG, GRID,
                                            method="euler")),
    ("batch", lambda m: m.simulate_batch(X0S, GRID, U_ROWS, method="rk4")),
    ("batch-params", lambda m: m.simulate_batch(X0S, GRID, None, PARAM_ROWS, method="rk4")),
    ("batch-param-count", lambda m: fails(ValueError, m.simulate_batch, X0S, GRID, None,
                                          PARAM_ROWS[:2])),
    ("batch-run-failure", lambda m: fails(RuntimeError, SQUARE.simulate_batch,
                                          np.array([[0.1], [1e300]]), GRID, method="euler")),
]


@pytest.fixture(scope="module")
def model():
    return make(oscillator_doc())


def test_reference_counts_are_unchanged(model):
    for _, call in CALLS:
        call(model)  # let caches and interned objects settle
    gc.collect()
    before = [sys.getrefcount(o) for o in WATCHED]
    model_before = sys.getrefcount(model)
    for name, call in CALLS:
        for _ in range(50):
            call(model)
        gc.collect()
        after = [sys.getrefcount(o) for o in WATCHED]
        changed = [i for i, (a, b) in enumerate(zip(before, after)) if a != b]
        assert not changed, f"{name}: reference counts changed for objects {changed}"
        assert sys.getrefcount(model) == model_before, name


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine")
def test_memory_does_not_grow(model):
    calls_per_case = 500
    for _, call in CALLS:
        for _ in range(50):
            call(model)
    gc.collect()
    rss_before = resident_bytes()
    tracemalloc.start()
    try:
        for name, call in CALLS:
            for _ in range(20):
                call(model)
            gc.collect()
            traced_before = tracemalloc.get_traced_memory()[0]
            for _ in range(calls_per_case):
                call(model)
            gc.collect()
            growth = tracemalloc.get_traced_memory()[0] - traced_before
            assert growth < 16 * 1024, f"{name}: traced memory grew by {growth} bytes"
    finally:
        tracemalloc.stop()
    gc.collect()
    # About 20k calls. The result buffers live outside the traced heap; leaking
    # them would add some 70 MB for each simulation case alone.
    assert len(CALLS) * calls_per_case >= 20_000
    rss_growth = resident_bytes() - rss_before
    assert rss_growth < 16 * 1024 * 1024, f"resident memory grew by {rss_growth} bytes"
