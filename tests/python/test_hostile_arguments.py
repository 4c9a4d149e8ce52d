"""Arguments that fight back: conversions that resize, reshape or retype
arrays already converted, threads that try to free an array under a running
simulation, forks while calls run, batches too large to allocate.

Where the old failure was a crash, the scenario runs in a child interpreter
so that a crash fails the test instead of ending the run.
"""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import velmo_engine as ve
from models import make, oscillator_doc, vec

DECAY = ('{"n_states":1,"n_inputs":1,"n_params":0,"param_values":[],'
         '"rhs":[["ref",1]]}')


def run_child(code, timeout=120):
    """Runs `code` in a fresh interpreter; returns (returncode, stdout+stderr)."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    return proc.returncode, proc.stdout + proc.stderr


class ResizesOnConversion:
    """A float whose conversion resizes the array left in `holder`."""

    def __init__(self, holder, shape, value=1e-8):
        self.holder, self.shape, self.value = holder, shape, value
        self.refused = None

    def __float__(self):
        try:
            np.ndarray.resize(self.holder.pop(), self.shape)
            self.refused = False
        except ValueError:
            self.refused = True
        return self.value


class Reshapes:
    """A float whose conversion changes an array's shape or dtype in place."""

    def __init__(self, array, change):
        self.array, self.change = array, change

    def __float__(self):
        self.change(self.array)
        return 0.5


def test_resize_of_simulate_input_during_conversion_is_refused():
    # The reproduction that ended in SIGSEGV: u is resized to one row by the
    # conversion of rtol, after u was converted.
    code, out = run_child("""
        import numpy as np, velmo_engine as ve
        m = ve.Model(%r)
        holder = [np.ones((1 << 21, 1))]
        class Tol:
            def __float__(self):
                try:
                    np.ndarray.resize(holder.pop(), (1, 1))
                    print("resized")
                except ValueError:
                    print("refused")
                return 1e-8
        # holder[0] is referred to by the list and the call alone.
        r = m.simulate(np.zeros(1), np.linspace(0, 1, 1 << 21), holder[0], "euler", "hold", Tol())
        assert (r["u"] == 1.0).all() and abs(r["x"][-1, 0] - 1.0) < 1e-6, r["x"][-1]
        print("ok")
    """ % DECAY)
    assert code == 0, out
    assert "refused" in out and "ok" in out, out


# dx/dt = x*u, one output x, one port with output x and value u.
PRODUCT = ('{"n_states":1,"n_inputs":1,"n_params":0,"param_values":[],'
           '"rhs":[["mul",["ref",0],["ref",1]]],"outputs":[["ref",0]],"output_names":["x"],'
           '"port_outputs":[["ref",0]],"port_values":[["ref",1]]}')


@pytest.mark.parametrize("method, expected", [
    ("rhs", [6.0]), ("jacobian", [[2.0]]), ("outputs", [3.0]), ("port_outputs", [3.0]),
    ("supplied_power", 6.0),
])
def test_resize_of_point_argument_during_conversion_is_refused(method, expected):
    m = ve.Model(PRODUCT)
    holder = [np.full(1, 3.0)]
    t = ResizesOnConversion(holder, (1 << 20,), value=0.0)
    # holder[0] is referred to by the list and the call alone.
    result = getattr(m, method)(holder[0], np.full(1, 2.0), t)
    assert t.refused is True
    np.testing.assert_allclose(result, expected, rtol=1e-6)


@pytest.mark.parametrize("change", [
    lambda a: setattr(a, "shape", (2, 2)),
    lambda a: setattr(a, "dtype", np.float32),
    lambda a: setattr(a, "dtype", np.int64),
], ids=["reshaped", "float32", "int64"])
def test_array_changed_in_place_by_a_later_conversion_is_judged_as_it_is_then(change):
    m = make(oscillator_doc())
    x = np.array([1.0, 2.0, 3.0, 4.0])
    with pytest.raises(TypeError, match="^argument 'x': 'ndarray' object cannot be cast as 'ndarray'$"):
        m.step(x, None, 0.0, Reshapes(x, change))


def test_matrix_reshaped_by_a_later_conversion_is_judged_as_it_is_then():
    m = make(oscillator_doc())
    u = np.zeros((3, 1))
    with pytest.raises(TypeError, match="^argument 'u': 'ndarray' object cannot be cast"):
        m.simulate(vec(1.0, 0.0), np.linspace(0, 1, 3), u, "euler", "hold",
                   Reshapes(u, lambda a: setattr(a, "shape", (3,))))
    assert u.shape == (3,)


def test_resize_of_simulate_grid_from_another_thread_is_refused():
    # Another thread resizes the grid while the simulation reads it without
    # the GIL; the list and the running call are its only holders.
    code, out = run_child("""
        import threading, numpy as np, velmo_engine as ve
        from models import make, oscillator_doc
        m = make(oscillator_doc(jacobian=False))
        holder = [np.linspace(0.0, 100.0, 1_000_000).copy()]  # owns its buffer
        result = {}
        def run():
            result["r"] = m.simulate(np.array([1.0, 0.0]), holder[0], record_outputs=False)
        th = threading.Thread(target=run)
        th.start()
        # Wait until the simulation holds the model (params are refused then).
        while th.is_alive():
            try:
                m.params = m.params
            except RuntimeError:
                break
        outcome = "finished early"
        if th.is_alive():
            try:
                np.ndarray.resize(holder.pop(), (1,))
                outcome = "resized"
            except ValueError:
                outcome = "refused"
        th.join()
        print(outcome, result["r"]["t"][-1])
    """)
    assert code == 0, out
    assert "refused 100.0" in out or "finished early" in out, out


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_child_starts_with_every_model_free():
    m = make(oscillator_doc(jacobian=False))
    idle = make(oscillator_doc())
    grid = np.linspace(0.0, 100.0, 1_000_000)
    th = threading.Thread(target=lambda: m.simulate(vec(1.0, 0.0), grid, record_outputs=False))
    th.start()
    try:
        while th.is_alive():
            try:
                m.params = m.params
            except RuntimeError:
                break
        if not th.is_alive():
            pytest.skip("the simulation ended before the fork")
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                m.params = vec(5.0, 2.0, 0.5)
                idle.params = vec(5.0, 2.0, 0.5)
                status = 0 if m.params[0] == 5.0 else 2
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        th.join()
    # The parent's model is still held exactly until its call ends.
    m.params = vec(4.0, 2.0, 0.5)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_fork_inside_a_call_keeps_that_call_holding_in_the_child():
    m = make(oscillator_doc())
    seen = {}

    class ForksOnConversion:
        def __float__(self):
            pid = os.fork()
            if pid != 0:
                seen["pid"] = pid
                return 0.0
            # In the child the call is still running: the model is held.
            try:
                m.params = m.params
                os._exit(3)
            except RuntimeError:
                pass
            seen["child"] = True
            return 0.0

    m.rhs(vec(1.0, 0.0), vec(0.0), ForksOnConversion())
    if seen.get("child"):
        # The call has returned in the child and released the model.
        try:
            m.params = vec(5.0, 2.0, 0.5)
            os._exit(0 if m.params[0] == 5.0 else 4)
        except BaseException:
            os._exit(5)
    _, status = os.waitpid(seen["pid"], 0)
    assert os.waitstatus_to_exitcode(status) == 0


MILLION = 1_000_000


def million_run_batch(x0_width=2, params_shape=None, grid=None):
    m = make(oscillator_doc())
    x0s = np.zeros((MILLION, x0_width))
    params = None if params_shape is None else np.ones(params_shape)
    t = np.linspace(0.0, 1.0, MILLION) if grid is None else grid
    return m, x0s, t, params


@pytest.mark.parametrize("case, message", [
    (dict(params_shape=(MILLION + 1, 3)), "1000000 initial states but 1000001 parameter sets"),
    (dict(params_shape=(MILLION, 2)), "expected 3 parameter values, got 2"),
    (dict(x0_width=3), "initial state has 3 entries, the model has 2 states"),
    (dict(grid=np.linspace(1.0, 0.0, MILLION)), "the time grid must be strictly increasing"),
    (dict(grid=np.zeros(1)), "the time grid needs at least two points"),
], ids=["params rows", "params columns", "x0s width", "decreasing grid", "short grid"])
def test_million_run_batch_reports_its_fault_before_allocating(case, message):
    m, x0s, t, params = million_run_batch(**case)
    with pytest.raises(ValueError, match=message):
        m.simulate_batch(x0s, t, None, params)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
@pytest.mark.parametrize("grid, message", [
    ("np.array([1.0, 0.0])", "the time grid must be strictly increasing"),
    ("np.linspace(0.0, 1.0, 3)", "inputs must be len(t) x n_inputs = 3 x 1 = 3 values, got 1000000000"),
])
def test_faults_found_from_shapes_before_anything_is_copied(grid, message):
    # Broadcast arrays: a billion rows in a few bytes, far too many to copy.
    # Under a memory limit, so that copying them fails fast instead of
    # exhausting the machine.
    code, out = run_child("""
        import resource, numpy as np
        from models import make, oscillator_doc
        m = make(oscillator_doc())
        pages = int(open("/proc/self/statm").read().split()[0])
        vm = pages * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + 2 * 2**30, resource.RLIM_INFINITY))
        x0s = np.broadcast_to(np.zeros(2), (10**9, 2))
        u = np.broadcast_to(np.zeros(1), (10**9, 1))
        for call in (lambda: m.simulate_batch(x0s, %s, u), lambda: m.simulate(np.zeros(2), %s, u)):
            try:
                call()
            except (ValueError, MemoryError) as e:
                print(type(e).__name__, e)
    """ % (grid, grid))
    assert code == 0, out
    lines = out.strip().splitlines()
    assert len(lines) == 2 and all(line.startswith("ValueError " + message) for line in lines), out


def test_batch_checks_keep_their_order():
    m = make(oscillator_doc())
    bad_grid = np.linspace(1.0, 0.0, 10)
    # parameter sets count, then parameter count, then state width, then grid, then inputs
    cases = [
        (np.zeros((3, 5)), np.ones((4, 1)), bad_grid, np.ones((7, 7)), "3 initial states but 4"),
        (np.zeros((3, 5)), np.ones((3, 1)), bad_grid, np.ones((7, 7)), "expected 3 parameter values"),
        (np.zeros((3, 5)), np.ones((3, 3)), bad_grid, np.ones((7, 7)), "initial state has 5 entries"),
        (np.zeros((3, 2)), np.ones((3, 3)), bad_grid, np.ones((7, 7)), "strictly increasing"),
        (np.zeros((3, 2)), np.ones((3, 3)), np.linspace(0, 1, 10), np.ones((7, 7)), "inputs must be"),
    ]
    for x0s, params, t, u, message in cases:
        with pytest.raises(ValueError, match=message):
            m.simulate_batch(x0s, t, u, params)


def test_batch_too_large_for_memory_is_a_memory_error():
    m = make(oscillator_doc())
    x0s = np.broadcast_to(np.zeros(2), (MILLION, 2))
    with pytest.raises(MemoryError):
        m.simulate_batch(x0s, np.linspace(0.0, 1.0, 10 * MILLION), method="euler")


@pytest.mark.parametrize("n_inputs, loads", [(1 << 24, True), ((1 << 24) + 1, False),
                                             (1 << 40, False)])
def test_input_count_limit(n_inputs, loads):
    text = ('{"n_states":0,"n_inputs":%d,"n_params":0,"param_values":[],"rhs":[]}' % n_inputs)
    if loads:
        assert ve.Model(text).n_inputs == n_inputs
    else:
        with pytest.raises(ValueError) as info:
            ve.Model(text)
        assert str(info.value) == "malformed model: n_inputs %d is too large" % n_inputs
        assert info.value.__notes__ == ["at n_inputs"]


def test_numbers_above_two_to_the_fifty_three_in_messages():
    m = ve.Model(DECAY)
    with pytest.raises(ValueError) as info:
        m.simulate(np.zeros(1), np.array([0.0, 1e23, 2.0 ** 60]))
    assert str(info.value) == ("the time grid must be strictly increasing (t[2] = "
                               "1152921504606847000 after t[1] = 1" + "0" * 23 + ")")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
def test_freeing_a_huge_document_under_a_memory_limit_raises_instead_of_aborting():
    # 20 million empty lists parse within the limit; freeing them must not
    # need memory on top (it used to end the process with std::bad_alloc).
    code, out = run_child("""
        import resource, velmo_engine as ve
        text = "[" + "[]," * 20_000_000 + "[]]"
        pages = int(open("/proc/self/statm").read().split()[0])
        vm = pages * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + 1450 * 2**20, resource.RLIM_INFINITY))
        try:
            ve.Model(text)
        except MemoryError:
            print("MemoryError")
        except ValueError as e:
            print(e)
    """)
    assert code == 0, out
    assert out.strip() in ("MemoryError", "malformed model: missing integer n_states"), out
