"""Ctrl-C during simulate, simulate_batch and simulate_sensitivities.

The integrations run without the GIL; on the main thread they look for
pending signals about every 25 ms. A handler that raises (KeyboardInterrupt
from the default SIGINT handler) stops the call, its pool work included, and
the exception is the call's outcome; a handler that returns lets it go on.
"""

import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import velmo_engine
from models import make, oscillator_doc, vec

HERE = Path(__file__).resolve().parent

# The undamped oscillator under a tight rk45 tolerance takes about a million
# substeps per 10^4 time units: long runs that need little memory.
CHILD = r"""
import json, signal, sys, time
import numpy as np
from models import make, oscillator_doc, vec

def report(**fields):
    print(json.dumps(fields), flush=True)

def model():
    m = make(oscillator_doc())
    m.params = vec(4.0, 2.0, 0.0)
    return m

def call(m, kind, end):
    t = np.linspace(0.0, end, 101)
    options = dict(method="rk45", rtol=1e-12, atol=1e-12)
    if kind == "simulate":
        return m.simulate(vec(1.0, 0.0), t, record_outputs=False, **options)["x"]
    if kind == "sensitivities":
        return m.simulate_sensitivities(vec(1.0, 0.0), t, **options)["dx_dp"]
    x0s = np.array([[1.0, 0.1 * i] for i in range(16)])
    return m.simulate_batch(x0s, t, **options)["x"]

kind, handler, end = sys.argv[1], sys.argv[2], float(sys.argv[3])
handled = []
if handler == "returns":
    signal.signal(signal.SIGINT, lambda *_: handled.append(time.monotonic()))
elif handler == "raises":
    def handler(*_):
        raise LookupError("from the handler")
    signal.signal(signal.SIGINT, handler)
else:
    # Python's own handler, set here because a child inherits SIGINT ignored
    # from a test run started as a background job of a non-interactive shell
    # ((make test &) in a script), and Python then installs none.
    signal.signal(signal.SIGINT, signal.default_int_handler)

m = model()
report(event="started")
try:
    result = call(m, kind, end)
    outcome = "finished"
except BaseException as e:
    result = None
    outcome = type(e).__name__
ended = time.monotonic()
# With every run stopped, the process is idle.
cpu = time.process_time()
time.sleep(0.3)
idle_cpu = time.process_time() - cpu
# The model is free (an assignment needs it unused) and computes as before.
m.params = vec(4.0, 2.0, 0.0)
same = result is None or call(m, kind, end).tobytes() == result.tobytes()
small = call(m, kind, 10.0).tobytes() == call(model(), kind, 10.0).tobytes()
report(event="ended", outcome=outcome, ended=ended, handled=handled, idle_cpu=idle_cpu,
       same=same, small=small)
"""


def run_child(kind, handler, end, delay=0.5):
    """Starts the child, sends SIGINT `delay` seconds into the call and
    returns the child's report with the time the signal was sent."""
    env = dict(os.environ, PYTHONPATH=str(HERE))
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind, handler, str(end)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    try:
        assert json.loads(child.stdout.readline())["event"] == "started"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    report = json.loads(out.splitlines()[-1])
    report["sent"] = sent
    return report


# Each call would run for seconds: the simulation about 3 s, the batch some
# 10 s of processor time on the pool.
LONG = {"simulate": 1e5, "batch": 2e4}


@pytest.mark.parametrize("kind", ["simulate", "batch"])
@pytest.mark.parametrize("handler, outcome", [("default", "KeyboardInterrupt"),
                                              ("raises", "LookupError")])
def test_signal_stops_a_long_call(kind, handler, outcome):
    r = run_child(kind, handler, LONG[kind])
    assert r["outcome"] == outcome
    # "Within about a tenth of a second": measured some 5 to 30 ms here; the
    # bound leaves room for a machine busy with other work.
    assert r["ended"] - r["sent"] < 0.5
    assert r["idle_cpu"] < 0.05
    assert r["small"]


# The derivatives follow the run: a signal early in the call meets the
# integration, a later one the differentiation of its accepted steps (the
# call takes some 4 s on an idle machine, its first second integrating; a
# shorter one could end before the later signal; wherever a signal lands, it
# must stop the call).
@pytest.mark.parametrize("delay", [0.3, 2.0])
def test_signal_stops_simulate_sensitivities_in_either_part(delay):
    r = run_child("sensitivities", "default", 1e5, delay=delay)
    assert r["outcome"] == "KeyboardInterrupt"
    assert r["ended"] - r["sent"] < 0.5
    assert r["idle_cpu"] < 0.05
    assert r["small"]


@pytest.mark.parametrize("kind", ["simulate", "batch"])
def test_handler_that_returns_lets_the_call_finish(kind):
    # Calls of one to three seconds with machine code, several times the
    # delay of the signal.
    end = {"simulate": 8e4, "batch": 1e4}[kind]
    r = run_child(kind, "returns", end, delay=0.3)
    assert r["outcome"] == "finished"
    # The handler ran during the call, soon after the signal, and the call's
    # result is the one an undisturbed call gives.
    assert len(r["handled"]) == 1
    assert r["sent"] <= r["handled"][0] < r["ended"]
    assert r["handled"][0] - r["sent"] < 0.5
    assert r["same"]


def results(m, grid):
    x0s = np.array([[1.0, 0.0], [0.5, -0.5], [0.0, 2.0]])
    out = [m.simulate_batch(x0s, grid, method=method)["x"].tobytes()
           for method in velmo_engine.SOLVERS]
    out += [m.simulate(x0s[0], grid, method=method)["x"].tobytes()
            for method in velmo_engine.SOLVERS]
    return out


def test_main_thread_results_equal_unwatched_results():
    # Calls from other threads are not watched; watching changes no bit.
    m = make(oscillator_doc())
    grid = np.linspace(0.0, 20.0, 2001)
    main = results(m, grid)
    other = {}
    thread = threading.Thread(target=lambda: other.update(r=results(m, grid)))
    thread.start()
    thread.join()
    assert main == other["r"]


class Alarm(Exception):
    pass


def interrupted(call, seconds):
    """Runs call() with SIGALRM raising Alarm after `seconds`; the call must
    be the one that gets it."""
    def handler(*_):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, seconds)
        with pytest.raises(Alarm):
            call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(),
                    reason="signals are handled on the main thread only")
def test_interrupted_calls_leak_nothing():
    m = make(oscillator_doc())
    m.params = vec(4.0, 2.0, 0.0)
    x0 = vec(1.0, 0.0)
    x0s = np.array([[1.0, 0.1 * i] for i in range(8)])
    grid = np.linspace(0.0, 1e5, 101)
    calls = [lambda: m.simulate(x0, grid, method="rk45", rtol=1e-12, atol=1e-12),
             lambda: m.simulate_batch(x0s, grid, method="rk45", rtol=1e-12, atol=1e-12)]
    watched = [m, x0, x0s, grid]
    for call in calls:
        interrupted(call, 0.02)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(10):
        for call in calls:
            interrupted(call, 0.02)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
    # Every call let go of the model.
    m.params = vec(1.0, 1.0, 1.0)
    assert m.params.tolist() == [1.0, 1.0, 1.0]


# A signal handler that forks while the main thread waits for a batch: both
# processes return from the handler into the batch's wait. In the child the
# pool's workers do not exist, so its call cannot finish there; it must end
# with RuntimeError, and the module must work in the child afterwards. The
# parent's handler raises, which ends its own batch.
FORK_CHILD = r"""
import os, signal, sys, time
import numpy as np
from models import make, oscillator_doc, vec

class Stop(Exception):
    pass

m = make(oscillator_doc())
m.params = vec(4.0, 2.0, 0.0)
x0s = np.array([[1.0, 0.1 * i] for i in range(16)])
small_grid = np.linspace(0.0, 1.0, 11)
expected = m.simulate_batch(x0s, small_grid)["x"].tobytes()
children = []

def handler(*_):
    pid = os.fork()
    if pid != 0:
        children.append(pid)
        raise Stop

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    m.simulate_batch(x0s, np.linspace(0.0, 2e4, 101), method="rk45", rtol=1e-12, atol=1e-12)
    outcome = "finished"
except Stop:
    outcome = "stopped"
except RuntimeError as e:
    outcome = "RuntimeError: " + str(e)
if not children:
    # The child: its call ended; the model is free and batches run again.
    ok = outcome.startswith("RuntimeError") and "forked" in outcome
    m.params = vec(4.0, 2.0, 0.0)
    ok = ok and m.simulate_batch(x0s, small_grid)["x"].tobytes() == expected
    print("child", outcome, flush=True)
    os._exit(0 if ok else 1)
deadline = time.monotonic() + 60
while True:
    pid, status = os.waitpid(children[0], os.WNOHANG)
    if pid != 0:
        break
    if time.monotonic() > deadline:
        os.kill(children[0], signal.SIGKILL)
        print("the child hung", flush=True)
        sys.exit(1)
    time.sleep(0.05)
print("parent", outcome, os.waitstatus_to_exitcode(status), flush=True)
sys.exit(0 if outcome == "stopped" and os.waitstatus_to_exitcode(status) == 0 else 1)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_fork_in_a_signal_handler_during_a_batch_ends_the_childs_call():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
    proc = subprocess.run([sys.executable, "-c", FORK_CHILD], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "child RuntimeError: the batch cannot finish in a process forked" in proc.stdout


# A large implicit model without an analytic Jacobian: every Newton iteration
# that refreshes the Jacobian takes as many right-hand side evaluations as the
# model has states, then a factorisation, and the whole counts as one
# checkpoint. The stop must still land within a small part of such a piece.
LARGE_CHILD = r"""
import json, signal, sys, time
import numpy as np
import velmo_engine

def report(**fields):
    print(json.dumps(fields), flush=True)

# Python's own handler, whatever the test run inherited (see CHILD).
signal.signal(signal.SIGINT, signal.default_int_handler)

n, width = int(sys.argv[1]), int(sys.argv[2])
rhs = []
for i in range(n):
    # A band of neighbours through sin: banded Jacobian, no analytic one.
    total = None
    for j in range(max(0, i - width), min(n, i + width + 1)):
        term = ["sin", ["ref", j]]
        total = term if total is None else ["add", total, term]
    rhs.append(["sub", ["mul", ["const", 0.01], total], ["ref", i]])
doc = {"n_states": n, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": rhs}
m = velmo_engine.Model(json.dumps(doc))
x0 = np.linspace(0.0, 1.0, n)
began = time.monotonic()
m.jacobian(x0)
report(event="started", jacobian=time.monotonic() - began)
try:
    m.simulate(x0, np.linspace(0.0, 100.0, 1001), method="midpoint", record_outputs=False)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
report(event="ended", outcome=outcome, ended=time.monotonic())
"""


def test_signal_stops_a_large_implicit_model_within_a_jacobian():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE)] + sys.path))
    child = subprocess.Popen([sys.executable, "-c", LARGE_CHILD, "1500", "6"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    try:
        started = json.loads(child.stdout.readline())
        assert started["event"] == "started"
        # The signal comes while the first steps run, before the run would
        # have looked at the stop request at a fixed number of checkpoints.
        time.sleep(0.1)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    ended = json.loads(out.splitlines()[-1])
    assert ended["outcome"] == "KeyboardInterrupt"
    # One Jacobian is a part of one checkpoint (0.1 to 0.3 s here); the stop
    # lands well within it (within 4 to 25 ms here; 0.4 to 0.9 s when runs
    # looked only after a fixed number of checkpoints).
    assert ended["ended"] - sent < max(0.5 * started["jacobian"], 0.1)
