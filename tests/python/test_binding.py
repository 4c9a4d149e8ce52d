"""Argument binding and conversion, common to every callable."""

import sys

import numpy as np
import pytest

from models import vec

X = vec(1.0, 2.0)
U = vec(0.5)
T_GRID = np.linspace(0.0, 1.0, 5)
X0S = np.array([[1.0, 2.0], [0.5, -1.0]])

ARRAY = "'ndarray' object cannot be cast as 'ndarray'"

# (method, args, kwargs, message) for every binding failure shape.
BINDING_ERRORS = [
    ("rhs", (X, None, 0.0, 5), {},
     "Model.rhs() takes from 1 to 3 positional arguments but 4 were given"),
    ("jacobian", (X, None, 0.0, 5, 6), {},
     "Model.jacobian() takes from 1 to 3 positional arguments but 5 were given"),
    ("energy", (X, 1.0), {}, "Model.energy() takes 1 positional arguments but 2 were given"),
    ("grad_h", (X, U), {}, "Model.grad_h() takes 1 positional arguments but 2 were given"),
    ("step", (X, U, 0.0, 0.1, "rk4", 1.0, 1.0, 1.0, 5, 6), {},
     "Model.step() takes from 4 to 9 positional arguments but 10 were given"),
    ("simulate", (X, T_GRID) + (None,) * 10, {},
     "Model.simulate() takes from 2 to 11 positional arguments but 12 were given"),
    ("simulate_batch", (X0S, T_GRID) + (None,) * 9, {},
     "Model.simulate_batch() takes from 2 to 10 positional arguments but 11 were given"),
    ("rhs", (X,), {"y": 1}, "Model.rhs() got an unexpected keyword argument 'y'"),
    ("simulate", (X, T_GRID), {"record_output": True},
     "Model.simulate() got an unexpected keyword argument 'record_output'"),
    ("rhs", (X,), {"x": X}, "Model.rhs() got multiple values for argument 'x'"),
    ("step", (X, U, 0.0), {"t": 1.0}, "Model.step() got multiple values for argument 't'"),
    ("rhs", (), {}, "Model.rhs() missing 1 required positional argument: 'x'"),
    ("rhs", (), {"u": U, "t": 0.0}, "Model.rhs() missing 1 required positional argument: 'x'"),
    ("energy", (), {}, "Model.energy() missing 1 required positional argument: 'x'"),
    ("step", (X,), {},
     "Model.step() missing 3 required positional arguments: 'u', 't', and 'dt'"),
    ("step", (), {"t": 0.0},
     "Model.step() missing 3 required positional arguments: 'x', 'u', and 'dt'"),
    ("step", (X, U), {}, "Model.step() missing 2 required positional arguments: 't' and 'dt'"),
    ("step", (), {}, "Model.step() missing 4 required positional arguments: "
                     "'x', 'u', 't', and 'dt'"),
    ("simulate", (), {}, "Model.simulate() missing 2 required positional arguments: "
                         "'x0' and 't'"),
    ("simulate_batch", (), {"t": T_GRID},
     "Model.simulate_batch() missing 1 required positional argument: 'x0s'"),
]


@pytest.mark.parametrize("method, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(osc, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(osc, method)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_unexpected_keyword_wins_over_missing_argument(osc):
    with pytest.raises(TypeError, match="unexpected keyword argument 'z'"):
        osc.rhs(z=1)


def test_first_keyword_in_call_order_decides(osc):
    with pytest.raises(TypeError) as info:
        osc.rhs(X, x=X, q=1)
    assert str(info.value) == "Model.rhs() got multiple values for argument 'x'"
    with pytest.raises(TypeError) as info:
        osc.rhs(X, q=1, x=X)
    assert str(info.value) == "Model.rhs() got an unexpected keyword argument 'q'"


def test_binding_errors_come_before_conversion(osc):
    with pytest.raises(TypeError) as info:
        osc.rhs([1.0], y=1)
    assert str(info.value) == "Model.rhs() got an unexpected keyword argument 'y'"


def test_all_arguments_by_keyword(osc):
    expected = osc.rhs(X, U, 0.5)
    assert np.array_equal(osc.rhs(t=0.5, x=X, u=U), expected)
    step = osc.step(dt=0.1, t=0.0, u=U, x=X, method="rk4", max_newton=3,
                    newton_tol=1e-9, atol=1e-9, rtol=1e-6)
    assert np.array_equal(step, osc.step(X, U, 0.0, 0.1, "rk4"))


# ---- conversion of each kind ----------------------------------------------------------

class Qualless(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise AttributeError(name)
        return super().__getattribute__(name)


class Opaque(metaclass=Qualless):
    pass


class Outer:
    class Inner:
        pass


CONVERSION_ERRORS = [
    ("rhs", ([0.0, 1.0],), {}, "argument 'x': 'list' object cannot be cast as 'ndarray'"),
    ("rhs", (np.zeros(2, dtype=np.float32),), {}, "argument 'x': " + ARRAY),
    ("rhs", (np.zeros(2, dtype=np.int64),), {}, "argument 'x': " + ARRAY),
    ("rhs", (np.zeros((1, 2)),), {}, "argument 'x': " + ARRAY),
    ("rhs", (np.float64(1.0),), {},
     f"argument 'x': '{type(np.float64(1.0)).__qualname__}' object cannot be cast as 'ndarray'"),
    ("rhs", (np.zeros(2, dtype=">f8" if sys.byteorder == "little" else "<f8"),), {},
     "argument 'x': " + ARRAY),
    ("rhs", (Opaque(),), {},
     "argument 'x': '<failed to extract type name>' object cannot be cast as 'ndarray'"),
    ("rhs", (Outer.Inner(),), {},
     "argument 'x': 'Outer.Inner' object cannot be cast as 'ndarray'"),
    ("rhs", (X, [0.5]), {}, "argument 'u': 'list' object cannot be cast as 'ndarray'"),
    ("rhs", (X, None, None), {}, "argument 't': must be real number, not NoneType"),
    ("rhs", (X,), {"t": None}, "argument 't': must be real number, not NoneType"),
    ("rhs", (X,), {"t": "0"}, "argument 't': must be real number, not str"),
    ("energy", (None,), {}, "argument 'x': 'NoneType' object cannot be cast as 'ndarray'"),
    ("step", (X, U, 0.0, None), {}, "argument 'dt': must be real number, not NoneType"),
    ("step", (X, U, 0.0, 0.1, 4), {}, "argument 'method': 'int' object cannot be cast as 'str'"),
    ("step", (X, U, 0.0, 0.1, None), {},
     "argument 'method': 'NoneType' object cannot be cast as 'str'"),
    ("step", (X, U, 0.0, 0.1), {"max_newton": 2.0},
     "argument 'max_newton': 'float' object cannot be interpreted as an integer"),
    ("step", (X, U, 0.0, 0.1), {"max_newton": None},
     "argument 'max_newton': 'NoneType' object cannot be interpreted as an integer"),
    ("simulate", (X, T_GRID, np.zeros(5)), {}, "argument 'u': " + ARRAY),
    ("simulate", (X, T_GRID, np.zeros((5, 1), dtype=np.float32)), {}, "argument 'u': " + ARRAY),
    ("simulate", (X, T_GRID), {"interp": b"hold"},
     "argument 'interp': 'bytes' object cannot be cast as 'str'"),
    ("simulate", (X, T_GRID), {"record_outputs": 1},
     "argument 'record_outputs': 'int' object cannot be cast as 'bool'"),
    ("simulate", (X, T_GRID), {"record_energy": None},
     "argument 'record_energy': 'NoneType' object cannot be cast as 'bool'"),
    ("simulate", (X, T_GRID), {"record_energy": np.int8(1)},
     "argument 'record_energy': 'int8' object cannot be cast as 'bool'"),
    ("simulate_batch", (X, T_GRID), {}, "argument 'x0s': " + ARRAY),
    ("simulate_batch", (X0S, T_GRID), {"params": [[1.0]]},
     "argument 'params': 'list' object cannot be cast as 'ndarray'"),
]


@pytest.mark.parametrize("method, args, kwargs, message", CONVERSION_ERRORS)
def test_conversion_errors(osc, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(osc, method)(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_conversion_runs_in_parameter_order(osc):
    # x has the wrong length, t is a string: the conversion of t fails first.
    with pytest.raises(TypeError, match="^argument 't': "):
        osc.rhs(np.zeros(3), None, "later")
    # Both x and u are wrong: x is reported.
    with pytest.raises(TypeError, match="^argument 'x': "):
        osc.rhs([1.0], [2.0])
    # Keyword order does not matter; parameter order does.
    with pytest.raises(TypeError, match="^argument 'u': "):
        osc.rhs(t="bad", u="bad", x=X)


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("t, expected", [
    (0.5, 0.5), (1, 1.0), (True, 1.0), (np.float32(0.5), 0.5), (np.int64(3), 3.0),
    (FloatLike(0.25), 0.25), (IndexLike(2), 2.0), (-1.0, -1.0), (-1, -1.0)])
def test_float_conversion(osc, t, expected):
    # The third output of the oscillator is t + u.
    assert osc.outputs(X, U, t)[2] == expected + 0.5


class Cause(Exception):
    pass


class FloatRaising:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class TypeErrorSubclass(TypeError):
    pass


def _type_error_with_cause():
    try:
        raise Cause("root")
    except Cause as cause:
        err = TypeError("no float here")
        err.__cause__ = cause
        return err


def test_rewording_keeps_the_cause(osc):
    original = _type_error_with_cause()
    with pytest.raises(TypeError) as info:
        osc.rhs(X, U, FloatRaising(original))
    assert type(info.value) is TypeError
    assert info.value is not original
    assert str(info.value) == "argument 't': no float here"
    assert isinstance(info.value.__cause__, Cause)
    assert info.value.__cause__ is original.__cause__


def test_rewording_without_cause(osc):
    with pytest.raises(TypeError) as info:
        osc.rhs(X, U, FloatRaising(TypeError("plain")))
    assert str(info.value) == "argument 't': plain"
    assert info.value.__cause__ is None


@pytest.mark.parametrize("exc", [TypeErrorSubclass("sub"), ValueError("value"),
                                 OverflowError("big"), KeyError("key")])
def test_other_exceptions_pass_unchanged(osc, exc):
    with pytest.raises(type(exc)) as info:
        osc.rhs(X, U, FloatRaising(exc))
    assert info.value is exc


@pytest.mark.parametrize("max_newton", [-1, 2**64, IndexLike(-3), np.int64(-1)])
def test_count_out_of_range_raises_overflow(osc, max_newton):
    with pytest.raises(OverflowError):
        osc.step(X, U, 0.0, 0.1, max_newton=max_newton)


@pytest.mark.parametrize("max_newton", [0, 7, True, np.int64(7), np.uint64(2**64 - 1),
                                        IndexLike(7), 2**64 - 1])
def test_count_accepts_integers(osc, max_newton):
    result = osc.step(X, U, 0.0, 0.1, "rk4", max_newton=max_newton)
    assert result.shape == (2,)


def test_count_index_error_is_reworded(osc):
    class BadIndex:
        def __index__(self):
            raise TypeError("refuses")
    with pytest.raises(TypeError) as info:
        osc.step(X, U, 0.0, 0.1, max_newton=BadIndex())
    assert str(info.value) == "argument 'max_newton': refuses"


@pytest.mark.parametrize("flag", [True, False, np.True_, np.False_, np.bool_(True)])
def test_flag_accepts_bool_and_numpy_bool(osc, flag):
    r = osc.simulate(X, T_GRID, record_outputs=flag, record_energy=flag)
    expected_outputs = 3 if bool(flag) else 0
    assert r["outputs"].shape == (5, expected_outputs)
    assert r["energy"].shape == ((5,) if bool(flag) else (0,))


def test_flag_numpy_bool_lookalike_without_bool(osc):
    # A type that looks like NumPy's boolean scalar by its names but has no
    # __bool__ of its own reports the missing conversion.
    fake = type("bool", (), {"__module__": "numpy"})
    assert not hasattr(fake, "__bool__")
    with pytest.raises(TypeError) as info:
        osc.simulate(X, T_GRID, record_outputs=fake())
    assert str(info.value) == (
        "argument 'record_outputs': object of type 'bool' does not define a '__bool__' conversion")


def test_flag_numpy_bool_lookalike_with_bool(osc):
    fake = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: False})
    r = osc.simulate(X, T_GRID, record_outputs=fake())
    assert r["outputs"].shape == (5, 0)


class Str(str):
    pass


def test_text_accepts_str_subclass(osc):
    r = osc.simulate(X, T_GRID, method=Str("rk4"), interp=Str("linear"))
    assert r["stats"]["method"] == "rk4"


def test_text_lone_surrogate_raises_encoding_error(osc):
    with pytest.raises(UnicodeEncodeError):
        osc.step(X, U, 0.0, 0.1, method="\udc80")


# ---- vectors and matrices --------------------------------------------------------------

class SubArray(np.ndarray):
    pass


def test_array_subclasses_are_accepted(osc):
    x = X.copy().view(SubArray)
    assert np.array_equal(osc.rhs(x, U.view(SubArray)), osc.rhs(X, U))
    r = osc.simulate_batch(X0S.view(SubArray), T_GRID.view(SubArray), method="rk4")
    assert r["x"].shape == (2, 5, 2)


def test_read_only_arrays_are_accepted(osc):
    x = X.copy()
    x.setflags(write=False)
    assert np.array_equal(osc.rhs(x), osc.rhs(X))


def test_unaligned_contiguous_vector(osc):
    raw = bytearray(8 * 2 + 1)
    x = np.frombuffer(raw, dtype=np.float64, offset=1, count=2)
    x[:] = [1.0, 2.0]
    assert not x.flags.aligned and x.flags.c_contiguous
    assert np.array_equal(osc.rhs(x, U, 0.5), osc.rhs(X, U, 0.5))
    assert np.array_equal(osc.step(x, U, 0.0, 0.1), osc.step(X, U, 0.0, 0.1))


def test_non_contiguous_vector(osc):
    x = np.array([1.0, 9.0, 2.0, 9.0])[::2]
    with pytest.raises(TypeError) as info:
        osc.rhs(x)
    assert str(info.value) == "The given array is not contiguous"


@pytest.mark.parametrize("x", [np.zeros(4)[::-4], np.zeros(4)[1:2], np.zeros(10)[::10]],
                         ids=["negative-stride-one-element", "slice", "stride-one-element"])
def test_one_element_views_are_contiguous(example, x):
    assert example.rhs(x, vec(1.0)).tolist() == [1.0]


def test_zero_length_vector_is_valid(empty):
    assert empty.rhs(np.zeros(0)).shape == (0,)
    assert empty.rhs(np.zeros(0), np.zeros(0)).shape == (0,)
    assert empty.rhs(np.zeros(0)[::-1]).shape == (0,)


def test_matrix_any_strides(osc):
    u_rows = np.arange(5.0).reshape(5, 1)
    reference = osc.simulate(X, T_GRID, u_rows.copy(), method="rk4")["x"]
    wide = np.zeros((5, 3))
    wide[:, 1] = np.arange(5.0)
    for u in (wide[:, 1:2], u_rows[::-1][::-1], np.asfortranarray(u_rows),
              np.arange(5.0)[::-1].reshape(5, 1)[::-1]):
        assert np.array_equal(osc.simulate(X, T_GRID, u, method="rk4")["x"], reference)
    # Negative row stride really reads rows in reverse order.
    reversed_rows = osc.simulate(X, T_GRID, u_rows[::-1], method="rk4")["x"]
    assert np.array_equal(reversed_rows,
                          osc.simulate(X, T_GRID, u_rows[::-1].copy(), method="rk4")["x"])
    assert not np.array_equal(reversed_rows, reference)


def test_none_for_optional_parameters_only(osc):
    assert np.array_equal(osc.rhs(X, None), osc.rhs(X, np.zeros(1)))
    assert np.array_equal(osc.simulate(X, T_GRID, None)["x"], osc.simulate(X, T_GRID)["x"])
    with pytest.raises(TypeError, match="^argument 'x0': "):
        osc.simulate(None, T_GRID)
    with pytest.raises(TypeError, match="^argument 'rtol': "):
        osc.simulate(X, T_GRID, rtol=None)
