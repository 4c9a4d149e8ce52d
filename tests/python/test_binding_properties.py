"""Property tests of the binding: whatever the arguments (shapes, dtypes,
strides, byte orders, zero-size and broadcast arrays, subclasses, objects
whose conversion raises or changes other arguments), every method returns a
result or raises one of the documented exceptions, never crashes, and writes
nothing into the caller's arrays.
"""

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from models import decay_doc, empty_doc, example_doc, make, oscillator_doc, square_doc


class Boom(Exception):
    """Raised by hostile conversions; passes through the binding unchanged."""


# What a call may raise: binding, conversion and contiguity (TypeError),
# integer conversion (OverflowError), lengths, names and documents (ValueError,
# UnicodeEncodeError among them), numerical failures and access conflicts
# (RuntimeError), allocation (MemoryError) and what a conversion raised itself.
DOCUMENTED = (TypeError, ValueError, OverflowError, RuntimeError, MemoryError, Boom)

MODELS = {
    "example": make(example_doc()),
    "oscillator": make(oscillator_doc()),
    "oscillator_fd": make(oscillator_doc(jacobian=False)),
    "empty": make(empty_doc()),
    "square": make(square_doc()),
    "decay": make(decay_doc()),
}

SIGNATURES = {
    "rhs": [("x", "vector"), ("u", "vector"), ("t", "float")],
    "jacobian": [("x", "vector"), ("u", "vector"), ("t", "float")],
    "outputs": [("x", "vector"), ("u", "vector"), ("t", "float")],
    "port_outputs": [("x", "vector"), ("u", "vector"), ("t", "float")],
    "supplied_power": [("x", "vector"), ("u", "vector"), ("t", "float")],
    "energy": [("x", "vector")],
    "grad_h": [("x", "vector")],
    "step": [("x", "vector"), ("u", "vector"), ("t", "float"), ("dt", "float"),
             ("method", "text"), ("rtol", "float"), ("atol", "float"),
             ("newton_tol", "float"), ("max_newton", "count")],
    "simulate": [("x0", "vector"), ("t", "grid"), ("u", "matrix"), ("method", "text"),
                 ("interp", "text"), ("rtol", "float"), ("atol", "float"),
                 ("newton_tol", "float"), ("max_newton", "count"),
                 ("record_outputs", "flag"), ("record_energy", "flag")],
    "simulate_batch": [("x0s", "matrix"), ("t", "grid"), ("u", "matrix"), ("params", "matrix"),
                       ("method", "text"), ("interp", "text"), ("rtol", "float"),
                       ("atol", "float"), ("newton_tol", "float"), ("max_newton", "count")],
}


class Subclass(np.ndarray):
    pass


# ---- arrays ---------------------------------------------------------------------

DTYPES = [np.dtype("<f8"), np.dtype(">f8"), np.dtype("f4"), np.dtype("i8"), np.dtype("c16"),
          np.dtype("?")]
ELEMENTS = st.floats(allow_nan=True, allow_infinity=True, width=64)


def base_array(max_dims):
    return st.sampled_from(DTYPES).flatmap(lambda dtype: hnp.arrays(
        dtype, hnp.array_shapes(min_dims=0, max_dims=max_dims, min_side=0, max_side=5),
        elements=ELEMENTS if dtype.kind == "f" and dtype.itemsize == 8 else None))


@st.composite
def laid_out(draw, array):
    """The same values in another memory layout or as another kind of array."""
    a = array
    how = draw(st.sampled_from(["plain", "step", "reverse", "transpose", "fortran", "broadcast",
                                "subclass", "masked", "readonly", "unaligned"]))
    if how == "step" and a.ndim >= 1:
        a = a[::2]
    elif how == "reverse" and a.ndim >= 1:
        a = a[::-1]
    elif how == "transpose":
        a = a.T
    elif how == "fortran":
        a = np.asfortranarray(a)
    elif how == "broadcast" and a.ndim >= 1 and a.shape[0] > 0:
        a = np.broadcast_to(a[:1], (draw(st.integers(0, 4)),) + a.shape[1:])
    elif how == "subclass":
        a = a.view(Subclass)
    elif how == "masked":
        a = np.ma.masked_array(a)
    elif how == "readonly":
        a = a.copy()
        a.flags.writeable = False
    elif how == "unaligned" and a.dtype.itemsize > 1:
        raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
        u = raw[1:].view(a.dtype).reshape(a.shape)
        u[...] = a
        a = u
    return a


def float64_array(ndim, max_side=5):
    return hnp.arrays(np.float64, hnp.array_shapes(min_dims=ndim, max_dims=ndim, min_side=0,
                                                   max_side=max_side),
                      elements=st.floats(-10, 10))


def array_argument(ndim):
    # Mostly float64 of the right dimension, often of a fitting length; the
    # rest anything.
    return st.one_of(
        float64_array(ndim).flatmap(laid_out),
        float64_array(ndim),
        base_array(3).flatmap(laid_out),
        st.sampled_from([None, [0.0, 1.0], 1.0, "x", (1.0,)]),
    )


grid = st.one_of(
    st.lists(st.floats(-5, 5), min_size=0, max_size=5).map(
        lambda v: np.array(sorted(set(v)), dtype=np.float64)),
    st.just(np.linspace(0.0, 1.0, 4)),
    array_argument(1),
)


# ---- scalars and hostile objects ----------------------------------------------------

class Hostile:
    """A number whose conversion raises, or changes another argument first."""

    def __init__(self, action, value, victims):
        self.action, self.value, self.victims = action, value, victims
        self.touched = []

    def _act(self):
        if self.action == "raise":
            raise Boom("conversion refused")
        for v in self.victims:
            if not isinstance(v, np.ndarray):
                continue
            self.touched.append(v)
            try:
                if self.action == "fill" and v.flags.writeable:
                    v[...] = 7.0
                elif self.action == "resize":
                    np.ndarray.resize(v, (3,))
                elif self.action == "reshape":
                    v.shape = (v.size,)
                elif self.action == "retype" and v.dtype.itemsize == 8:
                    v.dtype = np.int64
            except (ValueError, AttributeError, TypeError):
                pass  # NumPy refuses: held by the call, a view, or not reshapeable
        return self.value

    def __float__(self):
        return float(self._act())

    def __index__(self):
        return int(self._act())


HOSTILE_ACTIONS = ["raise", "fill", "resize", "reshape", "retype"]

plain_float = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-3, 3),
                        st.sampled_from([0.1, 1e-3, 1e-8, 0.0, -1.0, 2 ** 70, None, "1", True,
                                         np.float32(0.5), np.float64(0.25)]))
# No huge count that the binding accepts: a max_newton of 2**63 on a step
# whose Newton iteration wanders (the square model's blow-up) is a request
# for 2**63 iterations. test_huge_max_newton_is_taken covers that conversion.
plain_count = st.one_of(st.integers(-2, 60), st.sampled_from([2 ** 64, -1, 1.5, None,
                                                               np.int64(3), True]))
plain_text = st.one_of(st.sampled_from(["euler", "rk4", "rk45", "midpoint", "adaptive", "hold",
                                        "linear", "nope", "", "\ud800", "EULER"]),
                       st.sampled_from([None, b"euler", 1]))
plain_flag = st.sampled_from([True, False, np.bool_(True), np.bool_(False), 1, None, "yes"])


# ---- calls ---------------------------------------------------------------------

def snapshot(value):
    if not isinstance(value, np.ndarray):
        return None
    return (value.shape, value.strides, value.dtype.str, bytes(np.ascontiguousarray(value).view(np.uint8)))


def arbitrary(kind):
    return {"vector": array_argument(1), "matrix": array_argument(2), "grid": grid,
            "float": plain_float, "count": plain_count, "text": plain_text,
            "flag": plain_flag}[kind]


def keeps_float64(a):
    """Layouts that keep a float64 array acceptable as an argument."""
    return st.sampled_from(["plain", "subclass", "readonly", "unaligned", "masked",
                            "fortran", "reverse"]).map(lambda how: relaid(a, how))


def relaid(a, how):
    if how == "subclass":
        return a.view(Subclass)
    if how == "masked":
        return np.ma.masked_array(a)
    if how == "readonly":
        a = a.copy()
        a.flags.writeable = False
        return a
    if how == "unaligned":
        raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
        u = raw[1:].view(np.float64).reshape(a.shape)
        u[...] = a
        return u
    if how == "fortran":
        return np.asfortranarray(a)
    if how == "reverse" and a.ndim == 2:
        return a[::-1, ::-1]
    return a


def fitting_array(draw, shape):
    values = draw(hnp.arrays(np.float64, shape, elements=st.floats(-3, 3)))
    return draw(keeps_float64(values))


@st.composite
def fitting(draw, kind, name, model, sizes):
    """A value this model accepts for the parameter."""
    n, m, p = model.n_states, model.n_inputs, model.n_params
    if kind == "vector":
        if name == "u" and draw(st.booleans()):
            return None
        return fitting_array(draw, (n if name in ("x", "x0") else m,))
    if kind == "grid":
        points = draw(st.lists(st.floats(-3, 3), min_size=2, max_size=5, unique=True))
        return np.array(sorted(points))
    if kind == "matrix":
        if name == "x0s":
            return fitting_array(draw, (sizes["runs"], n))
        if draw(st.booleans()):
            return None
        if name == "params":
            return fitting_array(draw, (sizes["runs"], p))
        return fitting_array(draw, (sizes["points"], m))
    if kind == "float":
        return draw(st.sampled_from([0.0, 0.1, 0.5, 1e-3, 1e-6, 1e-8, 1.0]))
    if kind == "count":
        return draw(st.integers(1, 50))
    if kind == "text":
        return draw(st.sampled_from(["interp"] if name == "interp" else ["method"])
                    .flatmap(lambda which: st.sampled_from(
                        ["hold", "linear"] if which == "interp"
                        else ["euler", "rk4", "rk45", "midpoint"])))
    return draw(st.booleans())


@st.composite
def call(draw, method, model):
    signature = SIGNATURES[method]
    sizes = {"runs": draw(st.integers(0, 3))}
    values = {}
    for name, kind in signature:
        if kind == "grid":
            values[name] = draw(fitting(kind, name, model, sizes))
            sizes["points"] = len(values[name])
    for name, kind in signature:
        if kind != "grid":
            values[name] = draw(fitting(kind, name, model, sizes))
    # Then up to two arguments are replaced by anything at all.
    for _ in range(draw(st.integers(0, 2))):
        name, kind = draw(st.sampled_from(signature))
        values[name] = draw(arbitrary(kind))
    arrays = [v for v in values.values() if isinstance(v, np.ndarray)]
    # Sometimes one number is hostile towards the arrays.
    hostile = None
    numeric = [name for name, kind in signature if kind in ("float", "count")]
    if numeric and draw(st.booleans()):
        name = draw(st.sampled_from(numeric))
        hostile = Hostile(draw(st.sampled_from(HOSTILE_ACTIONS)), 1, arrays)
        values[name] = hostile
    # Required parameters always, optional ones sometimes; positional or keyword.
    n_positional = draw(st.integers(0, len(signature)))
    args, kwargs = [], {}
    for i, (name, _) in enumerate(signature):
        if i < n_positional:
            args.append(values[name])
        elif draw(st.booleans()) or i < 1:
            kwargs[name] = values[name]
    return args, kwargs, hostile


def check(model_name, method, drawn):
    args, kwargs, hostile = drawn
    model = MODELS[model_name]
    params_before = model.params
    inputs = list(args) + list(kwargs.values())
    before = [(v, snapshot(v)) for v in inputs if isinstance(v, np.ndarray)]
    try:
        getattr(model, method)(*args, **kwargs)
        event("result")
    except DOCUMENTED as e:
        event(type(e).__name__)
    touched = [] if hostile is None else hostile.touched
    for value, snap in before:
        if any(value is t for t in touched):
            continue  # changed by the test's own hostile object, not by the call
        assert snapshot(value) == snap
    assert np.array_equal(model.params, params_before, equal_nan=True)


PROPERTY = settings(max_examples=150, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@pytest.mark.parametrize("method", sorted(SIGNATURES))
@PROPERTY
@given(data=st.data())
def test_any_arguments_give_a_result_or_a_documented_exception(method, data):
    model_name = data.draw(st.sampled_from(sorted(MODELS)))
    check(model_name, method, data.draw(call(method, MODELS[model_name])))


@PROPERTY
@given(value=array_argument(1))
def test_params_assignment_takes_a_fitting_vector_or_raises(value):
    model = make(oscillator_doc())
    before = model.params
    snap = snapshot(value)
    try:
        model.params = value
    except DOCUMENTED:
        assert np.array_equal(model.params, before)
    else:
        assert np.array_equal(model.params, np.asarray(value), equal_nan=True)
    assert snapshot(value) == snap


def test_huge_max_newton_is_taken():
    # The full unsigned range converts; a converging run ends at once anyway.
    model = make(decay_doc())
    x0, t = np.array([1.0, 2.0]), np.linspace(0.0, 1.0, 11)
    for count in (2 ** 63, 2 ** 64 - 1):
        res = model.simulate(x0, t, method="midpoint", max_newton=count)
        assert np.array_equal(res["x"], model.simulate(x0, t, method="midpoint")["x"])
    with pytest.raises(OverflowError):
        model.simulate(x0, t, method="midpoint", max_newton=2 ** 64)
