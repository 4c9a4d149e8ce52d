"""Tolerances that make no sense are warned about, and taken as they are."""

import math
import warnings

import numpy as np
import pytest

from models import make, oscillator_doc

GRID = np.linspace(0.0, 1.0, 11)
X0 = np.array([1.0, 0.0])

NONSENSE = [
    ("rtol", -1.0, "rtol=-1.0 makes no sense: it should be greater than zero"),
    ("rtol", 0.0, "rtol=0.0 makes no sense: it should be greater than zero"),
    ("rtol", math.nan, "rtol=nan makes no sense: it should be greater than zero"),
    ("atol", -1e-12, "atol=-1e-12 makes no sense: it should be zero or greater"),
    ("atol", math.nan, "atol=nan makes no sense: it should be zero or greater"),
    ("newton_tol", 0.0, "newton_tol=0.0 makes no sense: it should be greater than zero"),
    ("newton_tol", -math.inf, "newton_tol=-inf makes no sense: it should be greater than zero"),
]


def calls(m):
    return {
        "simulate": lambda **kw: m.simulate(X0, GRID, method="rk45", **kw)["x"],
        "simulate_batch": lambda **kw: m.simulate_batch(X0[None, :], GRID, method="rk45",
                                                         **kw)["x"],
        "step": lambda **kw: m.step(X0, None, 0.0, 0.1, method="rk45", **kw),
        "simulate_sensitivities": lambda **kw: m.simulate_sensitivities(X0, GRID, method="rk45",
                                                                        **kw)["dx_dp"],
    }


def quietly(call, **kw):
    """The call's result or exception with warnings ignored: what it gives today."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return call(**kw).tobytes()
        except (RuntimeError, ValueError) as e:
            return (type(e), str(e))


@pytest.mark.parametrize("name", ["simulate", "simulate_batch", "step",
                                  "simulate_sensitivities"])
@pytest.mark.parametrize("option, value, message", NONSENSE)
def test_warned_and_run_as_given(name, option, value, message):
    call = calls(make(oscillator_doc()))[name]
    expected = quietly(call, **{option: value})
    with pytest.warns(RuntimeWarning) as record:
        try:
            got = call(**{option: value}).tobytes()
        except (RuntimeError, ValueError) as e:
            got = (type(e), str(e))
    assert got == expected
    texts = [str(w.message) for w in record if w.category is RuntimeWarning]
    assert len(texts) == 1 and texts[0].startswith(message)
    assert record[0].filename == __file__  # points at the caller's line


def test_nonsense_changes_the_result_as_before():
    # rtol=-1 switches rk45's error control off: the run is taken anyway.
    m = make(oscillator_doc())
    with pytest.warns(RuntimeWarning):
        loose = m.simulate(X0, GRID, method="rk45", rtol=-1.0)
    assert loose["stats"]["rejected_steps"] == 0


@pytest.mark.parametrize("kw", [{"rtol": 1e-3}, {"atol": 0.0}, {"newton_tol": 1e-300},
                                {"rtol": math.inf}, {}])
def test_sensible_values_are_quiet(kw):
    m = make(oscillator_doc())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for call in calls(m).values():
            call(**kw)


def test_an_error_filter_stops_the_call_before_it_runs():
    m = make(oscillator_doc())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="atol=-1.0"):
            m.simulate_batch(X0[None, :], GRID, atol=-1.0)
