"""Progress reports of simulate and simulate_batch."""

import sys
import threading
import types

import numpy as np
import pytest

from models import make, oscillator_doc


class Recorder:
    def __init__(self):
        self.calls = []
        self.threads = set()

    def __call__(self, done, total):
        self.calls.append((done, total))
        self.threads.add(threading.get_ident())


def check_reports(calls, total):
    dones = [d for d, _ in calls]
    assert all(t == total for _, t in calls)
    assert dones == sorted(dones)
    assert calls[-1] == (total, total)
    assert dones.count(total) == 1
    assert all(0 <= d <= total for d in dones)


# Long runs that record little: rk45 held to a tight tolerance over a long
# horizon takes many substeps per recorded point.
SLOW = {"method": "rk45", "rtol": 1e-12, "atol": 1e-14}


def undamped():
    """The oscillator without damping: its runs stay busy however long."""
    m = make(oscillator_doc())
    m.params = np.array([4.0, 2.0, 0.0])
    return m


def long_batch(n_runs, horizon=50.0):
    x0s = np.column_stack([np.linspace(-1.0, 1.0, n_runs), np.zeros(n_runs)])
    return x0s, np.linspace(0.0, horizon, 11)


def test_batch_reports_ended_runs_on_the_calling_thread():
    m = undamped()
    x0s, grid = long_batch(400)
    seen = Recorder()
    r = m.simulate_batch(x0s, grid, progress=seen, **SLOW)
    check_reports(seen.calls, 400)
    assert seen.threads == {threading.get_ident()}
    # Reporting changes no bits.
    assert r["x"].tobytes() == m.simulate_batch(x0s, grid, **SLOW)["x"].tobytes()


def test_simulate_reports_intervals():
    m = make(oscillator_doc())
    grid = np.linspace(0.0, 200.0, 200001)
    seen = Recorder()
    r = m.simulate(np.array([1.0, 0.0]), grid, method="midpoint", progress=seen)
    check_reports(seen.calls, len(grid) - 1)
    plain = m.simulate(np.array([1.0, 0.0]), grid, method="midpoint")
    assert r["x"].tobytes() == plain["x"].tobytes()


def test_reports_from_another_thread():
    m = undamped()
    x0s, grid = long_batch(200)
    seen = Recorder()
    worker = threading.Thread(
        target=lambda: m.simulate_batch(x0s, grid, progress=seen, **SLOW))
    worker.start()
    worker.join()
    check_reports(seen.calls, 200)
    assert seen.threads == {worker.ident}


@pytest.mark.parametrize("max_threads", [None, 1])
def test_a_raising_reporter_stops_the_batch(max_threads):
    m = undamped()
    # Minutes of work if it were not stopped.
    x0s, grid = long_batch(20000, horizon=500.0)

    class Stop(Exception):
        pass

    seen = []

    def stop_while_running(done, total):
        seen.append(done)
        if done < total:
            raise Stop(done)

    with pytest.raises(Stop):
        m.simulate_batch(x0s, grid, progress=stop_while_running, max_threads=max_threads,
                         **SLOW)
    assert len(seen) == 1 and seen[0] < 20000
    # The model is free again.
    m.params = np.array([1.0, 1.0, 1.0])


def test_a_raising_reporter_stops_simulate():
    m = undamped()
    # Seconds of work, recorded at a few points only.
    grid = np.linspace(0.0, 5e4, 101)
    seen = []

    def stop_while_running(done, total):
        seen.append(done)
        if done < total:
            raise KeyError(done)

    with pytest.raises(KeyError):
        m.simulate(np.array([1.0, 0.0]), grid, progress=stop_while_running, **SLOW)
    assert len(seen) == 1 and seen[0] < 100


def test_the_final_report_may_raise(osc):
    def fail_at_end(done, total):
        if done == total:
            raise ValueError("at the end")

    with pytest.raises(ValueError, match="at the end"):
        osc.simulate_batch(np.array([[1.0, 0.0]]), np.linspace(0.0, 1.0, 11),
                           progress=fail_at_end)


def test_failed_batch_makes_no_final_report(osc):
    seen = Recorder()
    with pytest.raises(RuntimeError):
        osc.simulate_batch(np.array([[np.nan, 0.0]]), np.linspace(0.0, 1.0, 11),
                           progress=seen)
    assert (1, 1) not in seen.calls
    # With on_error="nan" the batch completes, and says so.
    osc.simulate_batch(np.array([[np.nan, 0.0]]), np.linspace(0.0, 1.0, 11), on_error="nan",
                       progress=seen)
    assert seen.calls[-1] == (1, 1)


def test_none_and_false_report_nothing(osc, capsys):
    for value in (None, False):
        osc.simulate_batch(np.array([[1.0, 0.0]]), np.linspace(0.0, 1.0, 11), progress=value)
        osc.simulate(np.array([1.0, 0.0]), np.linspace(0.0, 1.0, 11), progress=value)
    assert capsys.readouterr().err == ""


def test_true_without_tqdm_draws_a_text_bar(osc, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm fails
    osc.simulate_batch(np.zeros((50, 2)), np.linspace(0.0, 1.0, 11), progress=True)
    err = capsys.readouterr().err
    assert err.endswith("\r[" + "#" * 30 + "] 50/50 runs\n")
    osc.simulate(np.zeros(2), np.linspace(0.0, 1.0, 11), progress=True)
    assert capsys.readouterr().err.endswith("] 10/10 intervals\n")


def test_true_uses_tqdm_where_installed(osc, monkeypatch):
    bars = []

    class FakeBar:
        def __init__(self, total, unit):
            self.total, self.unit, self.n, self.closed = total, unit, 0, False
            bars.append(self)

        def update(self, n):
            self.n += n

        def close(self):
            self.closed = True

    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=FakeBar))
    osc.simulate_batch(np.zeros((7, 2)), np.linspace(0.0, 1.0, 11), progress=True)
    osc.simulate(np.zeros(2), np.linspace(0.0, 1.0, 11), progress=True)
    assert [(b.total, b.unit, b.n, b.closed) for b in bars] == [
        (7, "run", 7, True), (10, "interval", 10, True)]
