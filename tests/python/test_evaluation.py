"""Pointwise evaluation: rhs, jacobian, energy, grad_h, outputs, port_outputs,
supplied_power."""

import numpy as np
import pytest

from models import (const, example_doc, make, op, oscillator_doc, oscillator_rhs, ref, vec)

X = vec(1.0, 2.0)
U = vec(0.5)
PARAMS = (4.0, 2.0, 0.5)


def assert_fresh_result(a, shape):
    assert type(a) is np.ndarray
    assert a.dtype == np.float64
    assert a.shape == shape
    assert a.flags.c_contiguous and a.flags.writeable


def test_rhs_values(osc):
    r = osc.rhs(X, U, 0.0)
    assert_fresh_result(r, (2,))
    assert r.tolist() == oscillator_rhs(X, U, PARAMS).tolist()


def test_example_document():
    m = make(example_doc())
    x, u = vec(1.5), vec(3.0)
    assert m.rhs(x, u).tolist() == [3.0 - 2.0 * 1.5]
    assert m.energy(x) == 0.5 * 1.5 * 1.5
    assert m.supplied_power(x, u) == 3.0 * 1.5
    assert m.outputs(x, u).tolist() == [1.5]
    assert m.port_outputs(x, u).tolist() == [1.5]
    assert m.grad_h(x).shape == (0,)
    assert m.output_names == ["x"]


@pytest.mark.parametrize("call", [
    lambda m: m.rhs(X),
    lambda m: m.rhs(X, None),
    lambda m: m.rhs(X, None, 0.0),
    lambda m: m.rhs(X, np.zeros(1), 0),
    lambda m: m.rhs(x=X, t=0),
])
def test_omitted_input_and_time_are_zero(osc, call):
    assert call(osc).tolist() == osc.rhs(X, vec(0.0), 0.0).tolist()


def test_time_reaches_the_table(osc):
    assert osc.outputs(X, U, 2.5).tolist() == [1.0, 1.0, 3.0]
    assert osc.outputs(X).tolist() == [1.0, 1.0, 0.0]


@pytest.mark.parametrize("fixture", ["osc", "osc_fd"])
def test_jacobian(request, fixture):
    m = request.getfixturevalue(fixture)
    j = m.jacobian(X, U, 0.0)
    assert_fresh_result(j, (2, 2))
    # The 2-D result is a reshaped view of a flat result array.
    assert isinstance(j.base, np.ndarray) and j.base.ndim == 1 and j.base.shape == (4,)
    expected = np.array([[0.0, 0.5], [-4.0, -0.25]])
    if m.has_jacobian:
        assert j.tolist() == expected.tolist()
    else:
        assert np.allclose(j, expected, rtol=1e-6, atol=1e-6)


def test_finite_difference_jacobian_is_forward_difference():
    doc = {"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
           "rhs": [op("mul", ref(0), ref(0))]}
    m = make(doc)
    h = (3.0 + 1.0) * 1e-7
    assert m.jacobian(vec(3.0)).tolist() == [[((3.0 + h) * (3.0 + h) - 9.0) / h]]


def test_jacobian_shapes(empty):
    assert empty.jacobian(np.zeros(0)).shape == (0, 0)
    doc = {"n_states": 3, "n_inputs": 0, "n_params": 0, "param_values": [],
           "rhs": [ref(1), ref(2), ref(0)]}
    j = make(doc).jacobian(np.zeros(3))
    assert j.shape == (3, 3)
    assert np.allclose(j, [[0, 1, 0], [0, 0, 1], [1, 0, 0]])


def test_energy_and_grad_h(osc):
    e = osc.energy(X)
    assert type(e) is float
    assert e == 0.5 * 4.0 * 1.0 + 0.5 * (2.0 * 2.0) / 2.0
    g = osc.grad_h(X)
    assert_fresh_result(g, (2,))
    assert g.tolist() == [4.0, 1.0]


def test_energy_and_gradient_see_zero_inputs_and_time():
    doc = {**example_doc(), "energy": op("add", ref(1), op("add", ref(3), const(7.0))),
           "grad_H": [ref(1), ref(3), ref(0)]}
    m = make(doc)
    assert m.energy(vec(5.0)) == 7.0
    assert m.grad_h(vec(5.0)).tolist() == [0.0, 0.0, 5.0]


def test_outputs_and_port_outputs(osc):
    o = osc.outputs(X, U, 1.0)
    assert_fresh_result(o, (3,))
    assert o.tolist() == [1.0, 1.0, 1.5]
    p = osc.port_outputs(X, U)
    assert_fresh_result(p, (1,))
    assert p.tolist() == [1.0]


def test_supplied_power(osc):
    p = osc.supplied_power(X, U)
    assert type(p) is float
    assert p == 0.5 * 1.0


def test_supplied_power_sums_ports_in_order():
    doc = {"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": [const(0)],
           "port_outputs": [const(1e16), const(-1e16), const(1.0)],
           "port_values": [const(1.0), const(1.0), const(1.0)]}
    assert make(doc).supplied_power(vec(0.0)) == 1.0


def test_no_ports_no_outputs_no_gradient(empty):
    x = np.zeros(0)
    assert empty.supplied_power(x) == 0.0
    assert empty.outputs(x).shape == (0,)
    assert empty.port_outputs(x).shape == (0,)
    assert empty.grad_h(x).shape == (0,)
    assert empty.energy(x) == 0.0
    assert empty.rhs(x).shape == (0,)


def test_non_finite_values_pass_through():
    doc = {"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
           "rhs": [op("div", const(1.0), ref(0))], "energy": op("log", ref(0))}
    m = make(doc)
    assert m.rhs(vec(0.0)).tolist() == [np.inf]
    assert np.isnan(m.energy(vec(-1.0)))


def test_results_are_new_and_independent(osc):
    a = osc.rhs(X, U)
    b = osc.rhs(X, U)
    assert a is not b
    assert not np.shares_memory(a, b)
    assert not np.shares_memory(a, X)
    a[:] = 123.0
    assert osc.rhs(X, U).tolist() == b.tolist()
    j = osc.jacobian(X)
    j[0, 0] = 99.0
    assert osc.jacobian(X)[0, 0] == 0.0
    assert X.tolist() == [1.0, 2.0] and U.tolist() == [0.5]


def test_evaluation_uses_assigned_params(osc):
    p2 = vec(1.0, 1.0, 0.0)
    osc.params = p2
    assert osc.rhs(X, U).tolist() == oscillator_rhs(X, U, tuple(p2)).tolist()
    assert osc.energy(X) == 0.5 * 1.0 + 0.5 * 4.0
    assert osc.grad_h(X).tolist() == [1.0, 2.0]
    assert osc.jacobian(X).tolist() == [[0.0, 1.0], [-1.0, -0.0]]


POINT_METHODS = ["rhs", "jacobian", "outputs", "port_outputs", "supplied_power"]


@pytest.mark.parametrize("method", POINT_METHODS)
def test_length_checks(method):
    m = make(oscillator_doc())
    with pytest.raises(ValueError) as info:
        getattr(m, method)(np.zeros(3))
    assert str(info.value) == "state has 3 entries, the model has 2 states"
    with pytest.raises(ValueError) as info:
        getattr(m, method)(np.zeros(2), np.zeros(2))
    assert str(info.value) == "input has 2 entries, the model has 1 inputs"
    with pytest.raises(ValueError) as info:
        getattr(m, method)(np.zeros(1), np.zeros(2))
    assert str(info.value) == "state has 1 entries, the model has 2 states"


@pytest.mark.parametrize("method", POINT_METHODS)
def test_order_of_checks(method):
    m = make(oscillator_doc())
    f = getattr(m, method)
    strided = np.zeros(6)[::2]
    # Contiguity of x before the length of u.
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        f(strided, np.zeros(3))
    # Contiguity of x before its own length.
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        f(np.zeros(8)[::2])
    # Contiguity of u before the length of x.
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        f(np.zeros(3), np.zeros(4)[::2])
    # Conversion of t before any length.
    with pytest.raises(TypeError, match="^argument 't': "):
        f(np.zeros(3), None, "t")


def test_energy_and_grad_h_length_messages(osc):
    with pytest.raises(ValueError) as info:
        osc.energy(np.zeros(3))
    assert str(info.value) == "state has 3 entries, the model has 2 states"
    with pytest.raises(ValueError) as info:
        osc.grad_h(np.zeros(3))
    assert str(info.value) == "state length mismatch"
    for f in (osc.energy, osc.grad_h):
        with pytest.raises(TypeError, match="^The given array is not contiguous$"):
            f(np.zeros(6)[::2])


def test_model_without_inputs_accepts_none_or_empty(empty):
    x = np.zeros(0)
    assert empty.rhs(x, None).tolist() == empty.rhs(x, np.zeros(0)).tolist() == []
    with pytest.raises(ValueError, match="^input has 1 entries, the model has 0 inputs$"):
        empty.rhs(x, np.zeros(1))
