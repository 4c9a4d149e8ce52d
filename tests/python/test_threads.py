"""Sharing one Model between Python threads.

simulate, simulate_batch and simulate_sensitivities release the GIL while
they integrate and hold
shared access to the model meanwhile. A params assignment from another thread
is refused exactly while such a call is inside the engine, so each refusal
seen by a thread is proof that this thread ran Python code during the call.
"""

import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

from models import make, oscillator_doc, vec

X0 = vec(1.0, 0.0)
LONG_GRID = np.linspace(0.0, 100.0, 1_000_000)


def long_model():
    # Finite-difference Jacobian and midpoint: about a second for LONG_GRID.
    return make(oscillator_doc(jacobian=False))


def run_in_thread(fn):
    out = {}

    def target():
        try:
            out["result"] = fn()
        except BaseException as e:  # handed to the test thread
            out["error"] = e

    thread = threading.Thread(target=target)
    thread.start()
    return thread, out


def test_params_assignment_during_simulate_is_refused():
    m = long_model()
    old = m.params
    thread, out = run_in_thread(lambda: m.simulate(X0, LONG_GRID, record_outputs=False))

    # Wait until the simulation holds the model; assigning the current values
    # changes nothing if it gets through before that.
    refused = 0
    while thread.is_alive() and refused == 0:
        try:
            m.params = old
        except RuntimeError as e:
            refused += 1
            assert "in use" in str(e)
    # From now on try real changes; each refused one must leave params alone.
    k = 0
    while thread.is_alive():
        k += 1
        before = m.params
        try:
            m.params = vec(float(k), 1.0, 1.0)
        except RuntimeError:
            refused += 1
            assert m.params.tolist() == before.tolist()
    thread.join()
    assert "error" not in out
    assert refused >= 2

    # The running integration used the original parameters throughout.
    reference = make(oscillator_doc(jacobian=False))
    expected = reference.simulate(X0, LONG_GRID, record_outputs=False)
    assert out["result"]["x"].tobytes() == expected["x"].tobytes()


@pytest.mark.parametrize("call", ["simulate", "simulate_batch", "simulate_sensitivities"])
def test_other_threads_run_while_integrating(call):
    m = long_model()
    same = m.params
    stop = threading.Event()
    counts = {"inside": 0, "loops": 0}

    def counter():
        while not stop.is_set():
            counts["loops"] += 1
            try:
                m.params = same
            except RuntimeError:
                counts["inside"] += 1

    counting = threading.Thread(target=counter)
    counting.start()
    try:
        if call == "simulate":
            m.simulate(X0, LONG_GRID, record_outputs=False)
        elif call == "simulate_batch":
            m.simulate_batch(np.tile(X0, (4, 1)), LONG_GRID[:250_000])
        else:
            m.simulate_sensitivities(X0, LONG_GRID[:250_000])
    finally:
        stop.set()
        counting.join()
    assert counts["inside"] >= 100


@pytest.mark.parametrize("call", ["simulate", "simulate_batch"])
def test_reads_and_evaluations_share_the_model_with_a_running_integration(call):
    m = long_model()
    params = m.params
    names = m.output_names
    rhs = m.rhs(X0)
    runs = {
        "simulate": lambda: m.simulate(X0, LONG_GRID, record_outputs=False),
        "simulate_batch": lambda: m.simulate_batch(np.tile(X0, (4, 1)), LONG_GRID[:250_000]),
    }
    thread, out = run_in_thread(runs[call])
    overlapping = 0
    while thread.is_alive():
        try:
            m.params = params
            continue
        except RuntimeError:
            pass
        # The integration holds shared access: every getter and every
        # evaluation takes it as well, and none is refused.
        assert m.params.tolist() == params.tolist()
        assert m.output_names == names
        assert (m.n_states, m.n_inputs, m.n_params, m.has_jacobian) == (2, 1, 3, False)
        assert m.rhs(X0).tolist() == rhs.tolist()
        assert m.step(X0, None, 0.0, 0.01, "rk4").shape == (2,)
        overlapping += 1
    thread.join()
    assert "error" not in out
    assert overlapping >= 1
    m.params = params


def test_assignment_during_batch_is_refused():
    m = long_model()
    old = m.params
    x0s = np.tile(X0, (4, 1))
    grid = LONG_GRID[:250_000]
    thread, out = run_in_thread(lambda: m.simulate_batch(x0s, grid))
    refused = 0
    while thread.is_alive():
        try:
            m.params = old
        except RuntimeError:
            refused += 1
    thread.join()
    assert "error" not in out
    assert refused >= 1
    assert m.params.tolist() == old.tolist()


def test_concurrent_simulations_of_one_model_agree():
    m = make(oscillator_doc())
    grid = np.linspace(0.0, 20.0, 20_001)
    u = np.sin(grid).reshape(-1, 1)
    methods = ["midpoint", "rk4", "rk45", "euler"]
    expected = {meth: m.simulate(X0, grid, u, method=meth) for meth in methods}

    barrier = threading.Barrier(len(methods) * 2)
    results = {}

    def worker(index, method):
        barrier.wait()
        results[index] = m.simulate(X0, grid, u, method=method)

    threads = [threading.Thread(target=worker, args=(i, methods[i % len(methods)]))
               for i in range(len(methods) * 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == len(threads)
    for i, r in results.items():
        e = expected[methods[i % len(methods)]]
        for key in ("x", "energy", "supplied_power", "outputs"):
            assert r[key].tobytes() == e[key].tobytes()
        assert r["stats"] == e["stats"]


def test_concurrent_batches_agree():
    m = make(oscillator_doc())
    grid = np.linspace(0.0, 5.0, 2001)
    x0s = np.random.default_rng(7).normal(size=(16, 2))
    params = np.abs(np.random.default_rng(8).normal(size=(16, 3))) + 0.1
    expected = m.simulate_batch(x0s, grid, params=params, method="rk4")
    results = []
    lock = threading.Lock()

    def worker():
        r = m.simulate_batch(x0s, grid, params=params, method="rk4")
        with lock:
            results.append(r)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4
    for r in results:
        assert r["x"].tobytes() == expected["x"].tobytes()
        assert r["energy"].tobytes() == expected["energy"].tobytes()
    assert m.params.tolist() == [4.0, 2.0, 0.5]


# Daemon threads still inside a call when the main thread returns. CPython
# ends such a thread when it takes the GIL back during finalisation, by
# unwinding its stack; the call must let that unwind pass and the process
# exit normally. The conversion case ends the thread in Python code that the
# call runs (a __float__ that sleeps).
EXIT_CHILD = r"""
import sys, threading, time
import numpy as np
from models import make, oscillator_doc, vec

kind = sys.argv[1]
m = make(oscillator_doc(jacobian=False))
grid = np.linspace(0.0, 2.0, 2001)
x0s = np.array([[1.0, 0.1 * i] for i in range(8)])

class SleepyFloat:
    def __float__(self):
        time.sleep(0.001)
        return 0.0

def loop():
    while True:
        if kind == "simulate":
            m.simulate(vec(1.0, 0.0), grid)
        elif kind == "batch":
            m.simulate_batch(x0s, grid)
        else:
            m.rhs(vec(1.0, 0.0), vec(0.0), SleepyFloat())

for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("kind", ["simulate", "batch", "conversion"])
def test_daemon_threads_inside_calls_at_exit_let_the_process_end(kind):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent)] + sys.path))
    for _ in range(4):
        proc = subprocess.run([sys.executable, "-c", EXIT_CHILD, kind], env=env,
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
