"""The module object, the Model class and its construction."""

import ctypes
import importlib
import inspect
import json
import os
import re
import sys
import tempfile
import weakref
from pathlib import Path

import numpy as np
import pytest

import velmo_engine
from models import empty_doc, example_doc, make, oscillator_doc


def test_module_attributes():
    assert velmo_engine.__version__ == "2.0.1"
    assert velmo_engine.SOLVERS == ["euler", "rk4", "rk45", "midpoint"]
    assert velmo_engine.__all__ == ["Model", "__version__", "SOLVERS"]
    assert velmo_engine.__doc__ == ""
    assert velmo_engine.__name__ == "velmo_engine"
    assert type(velmo_engine.SOLVERS) is list
    public = [name for name in vars(velmo_engine) if name in velmo_engine.__all__]
    assert public == ["Model", "__version__", "SOLVERS"]


def test_version_is_the_packages():
    # The module's version comes from the one in pyproject.toml.
    pyproject = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text(encoding="utf-8")
    declared = re.search(r'^version = "([^"]+)"$', pyproject, re.MULTILINE)
    assert declared is not None
    assert velmo_engine.__version__ == declared.group(1)


def test_repeated_initialisation_returns_the_same_module():
    lib = ctypes.PyDLL(velmo_engine.__file__)
    init = lib.PyInit_velmo_engine
    init.restype = ctypes.py_object
    again = init()
    assert again is velmo_engine
    assert again.Model is velmo_engine.Model


def test_reimport_returns_the_same_module():
    saved = sys.modules.pop("velmo_engine")
    try:
        again = importlib.import_module("velmo_engine")
    finally:
        sys.modules["velmo_engine"] = saved
    assert again is velmo_engine
    assert importlib.reload(velmo_engine) is velmo_engine


def run_in_sub_interpreter(body):
    """Runs `body` in a fresh sub-interpreter; `body` leaves its verdict in
    a variable named result, which comes back as a str."""
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter runner in this Python")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "result.txt")
        code = body + f"""
with open({out!r}, "w") as f:
    f.write(result)
"""
        assert testcapi.run_in_subinterp(code) == 0
        with open(out) as f:
            return f.read()


def test_import_in_a_sub_interpreter_is_refused():
    result = run_in_sub_interpreter("""
try:
    import velmo_engine
except ImportError as e:
    result = "ImportError: " + str(e)
else:
    result = "imported"
""")
    assert result.startswith("ImportError: ")
    assert "does not support sub-interpreters" in result


def test_second_interpreter_calling_init_is_refused():
    result = run_in_sub_interpreter(f"""
import ctypes
init = ctypes.PyDLL({velmo_engine.__file__!r}).PyInit_velmo_engine
init.restype = ctypes.py_object
try:
    init()
except ImportError as e:
    result = "ImportError: " + str(e)
except BaseException as e:
    result = type(e).__name__ + ": " + str(e)
else:
    result = "no error"
""")
    assert result.startswith("ImportError: ")
    assert "sub-interpreter" in result
    # The owning interpreter is unaffected.
    assert make(example_doc()).n_states == 1


def test_class_identity_and_docstring():
    cls = velmo_engine.Model
    assert cls.__module__ == "velmo_engine"
    assert cls.__name__ == "Model"
    assert cls.__qualname__ == "Model"
    assert cls.__text_signature__ == "(json)"
    assert "compiled physical model" in cls.__doc__
    assert "native code" in cls.__doc__
    assert "\n" not in cls.__doc__
    assert str(inspect.signature(cls)) == "(json)"


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError):
        class Sub(velmo_engine.Model):  # noqa: F841
            pass


def test_instances_have_no_dict_and_no_weakrefs(example):
    assert not hasattr(example, "__dict__")
    with pytest.raises(AttributeError):
        example.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(example)


def test_members():
    cls = velmo_engine.Model
    properties = ["n_states", "n_inputs", "n_params", "output_names", "params", "has_jacobian"]
    methods = ["rhs", "jacobian", "energy", "grad_h", "outputs", "port_outputs",
               "supplied_power", "step", "simulate", "simulate_batch", "simulate_sensitivities"]
    own = list(vars(cls))
    assert [name for name in own if not name.startswith("_")] == properties + methods
    for name in properties:
        assert inspect.isdatadescriptor(vars(cls)[name])
        assert vars(cls)[name].__doc__ is None
    assert "__repr__" in own and "__new__" in own


DOCSTRINGS = [
    ("rhs", "(x, u=None, t=0.0)", "dx/dt at (x, u, t)."),
    ("jacobian", "(x, u=None, t=0.0)", "d(dx/dt)/dx at (x, u, t), shape (n, n)."),
    ("energy", "(x)", "Stored energy H(x)."),
    ("grad_h", "(x)", "grad H(x)."),
    ("outputs", "(x, u=None, t=0.0)", "Named outputs at (x, u, t)."),
    ("port_outputs", "(x, u=None, t=0.0)", "Port outputs y (the conjugate of each port's u)."),
    ("supplied_power", "(x, u=None, t=0.0)", "Power entering through all ports at (x, u, t)."),
    ("step",
     "(x, u, t, dt, method='midpoint', rtol=1e-08, atol=1e-10, newton_tol=1e-10, max_newton=50)",
     "One integration step with a constant input."),
    ("simulate",
     "(x0, t, u=None, method='midpoint', interp='hold', rtol=1e-08, atol=1e-10, "
     "newton_tol=1e-10, max_newton=50, record_outputs=True, record_energy=True, *, "
     "progress=None)",
     "Integrate over a time grid.\n\n"
     "``u`` is ``(len(t), n_inputs)`` or ``None`` for zero inputs. Returns a\n"
     "dict with ``t``, ``x``, ``u``, ``energy``, ``supplied_power``,\n"
     "``outputs`` and ``stats``."),
    ("simulate_batch",
     "(x0s, t, u=None, params=None, method='midpoint', interp='hold', rtol=1e-08, "
     "atol=1e-10, newton_tol=1e-10, max_newton=50, *, on_error='raise', progress=None, "
     "max_threads=None)",
     "Many simulations in parallel: ``x0s`` is ``(N, n_states)``, ``params``\n"
     "optionally ``(N, n_params)``. Returns ``x`` of shape ``(N, len(t), n_states)``\n"
     "and ``energy`` of shape ``(N, len(t))``."),
    ("simulate_sensitivities",
     "(x0, t, u=None, method='midpoint', interp='hold', rtol=1e-08, atol=1e-10, "
     "newton_tol=1e-10, max_newton=50, wrt='params')",
     "Integrate over a time grid with the exact derivatives of the trajectory.\n\n"
     "``wrt`` is ``\"params\"``, ``\"x0\"`` or ``\"both\"``. Returns a dict with\n"
     "``x`` and ``outputs`` as ``simulate`` gives them, ``dx_dp`` of shape\n"
     "``(len(t), n_states, n_params)`` and ``doutputs_dp`` when ``wrt`` covers\n"
     "the parameters, ``dx_dx0`` and ``doutputs_dx0`` when it covers the\n"
     "initial state, and ``stats``."),
]


@pytest.mark.parametrize("name, signature, doc", DOCSTRINGS, ids=[d[0] for d in DOCSTRINGS])
def test_method_docstrings(example, name, signature, doc):
    method = getattr(velmo_engine.Model, name)
    assert method.__doc__ == doc
    assert method.__text_signature__.startswith("($self")
    assert str(inspect.signature(getattr(example, name))) == signature


def test_text_signatures_are_stored_verbatim():
    assert velmo_engine.Model.step.__text_signature__ == (
        '($self, x, u, t, dt, method="midpoint", rtol=1e-8, atol=1e-10, newton_tol=1e-10, '
        'max_newton=50)')
    assert velmo_engine.Model.rhs.__text_signature__ == "($self, x, u=None, t=0.0)"


# ---- construction ------------------------------------------------------------

def test_construct_positionally_and_by_keyword():
    text = json.dumps(example_doc())
    a = velmo_engine.Model(text)
    b = velmo_engine.Model(json=text)
    c = velmo_engine.Model.__new__(velmo_engine.Model, text)
    for m in (a, b, c):
        assert (m.n_states, m.n_inputs, m.n_params) == (1, 1, 1)


class TextSubclass(str):
    pass


def test_construct_from_str_subclass():
    m = velmo_engine.Model(TextSubclass(json.dumps(example_doc())))
    assert m.n_states == 1


CONSTRUCTION_ERRORS = [
    ((b"{}",), {}, TypeError, "argument 'json': 'bytes' object cannot be cast as 'str'"),
    ((None,), {}, TypeError, "argument 'json': 'NoneType' object cannot be cast as 'str'"),
    ((), {}, TypeError, "Model.__new__() missing 1 required positional argument: 'json'"),
    (("{}", "{}"), {}, TypeError,
     "Model.__new__() takes 1 positional arguments but 2 were given"),
    ((), {"text": "{}"}, TypeError, "Model.__new__() got an unexpected keyword argument 'text'"),
    (("{}",), {"json": "{}"}, TypeError, "Model.__new__() got multiple values for argument 'json'"),
    (("{}",), {}, ValueError, "malformed model: missing integer n_states"),
    (("[1, 2]",), {}, ValueError, "malformed model: missing integer n_states"),
    (("",), {}, ValueError, "malformed model: not JSON: EOF while parsing a value at line 1 column 0"),
    (('{"n_states": 1} x',), {}, ValueError,
     "malformed model: not JSON: trailing characters at line 1 column 17"),
    ((json.dumps({**empty_doc(), "rhs": [["ref", 0]]}),), {}, ValueError,
     "malformed model: rhs length differs from n_states"),
]


@pytest.mark.parametrize("args, kwargs, exc, message", CONSTRUCTION_ERRORS)
def test_construction_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        velmo_engine.Model(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_not_json_prefix():
    with pytest.raises(ValueError) as info:
        velmo_engine.Model("this is not json")
    assert str(info.value).startswith("malformed model: not JSON: ")


def test_lone_surrogate_text_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        velmo_engine.Model('{"n_states": "\ud800"}')


# ---- properties ----------------------------------------------------------------

def test_properties(osc):
    assert (osc.n_states, osc.n_inputs, osc.n_params) == (2, 1, 3)
    assert all(type(v) is int for v in (osc.n_states, osc.n_inputs, osc.n_params))
    assert osc.output_names == ["position", "velocity", "t_plus_u"]
    assert osc.has_jacobian is True
    assert make(oscillator_doc(jacobian=False)).has_jacobian is False
    p = osc.params
    assert p.dtype == np.float64 and p.ndim == 1 and p.flags.c_contiguous and p.flags.writeable
    assert p.tolist() == [4.0, 2.0, 0.5]


def test_output_names_is_a_new_list_each_time(osc):
    a = osc.output_names
    a.append("extra")
    b = osc.output_names
    assert a is not b
    assert b == ["position", "velocity", "t_plus_u"]


def test_output_names_conversions():
    doc = {**example_doc(), "outputs": [["ref", 0], ["ref", 1]], "output_names": ["v\u00e9lo", 7]}
    assert make(doc).output_names == ["v\u00e9lo", ""]
    assert make(empty_doc()).output_names == []


def test_params_reads_are_copies(osc):
    first = osc.params
    first[0] = 99.0
    assert osc.params.tolist() == [4.0, 2.0, 0.5]
    assert osc.params is not osc.params


def test_params_assignment_replaces_a_copy(osc):
    new = np.array([1.0, 3.0, 0.25])
    osc.params = new
    new[0] = -5.0
    assert osc.params.tolist() == [1.0, 3.0, 0.25]


def test_params_assignment_changes_evaluation(osc):
    x = np.array([1.0, 2.0])
    before = osc.rhs(x)
    osc.params = np.array([1.0, 4.0, 0.0])
    after = osc.rhs(x)
    assert before.tolist() == [1.0, -4.0 - 0.5]
    assert after.tolist() == [0.5, -1.0]


PARAMS_ERRORS = [
    (np.zeros(4), ValueError, "expected 3 parameter values, got 4"),
    (np.zeros(0), ValueError, "expected 3 parameter values, got 0"),
    ([1.0, 2.0, 3.0], TypeError, "argument 'p': 'list' object cannot be cast as 'ndarray'"),
    (np.zeros(3, dtype=np.float32), TypeError,
     "argument 'p': 'ndarray' object cannot be cast as 'ndarray'"),
    (np.zeros((3, 1)), TypeError, "argument 'p': 'ndarray' object cannot be cast as 'ndarray'"),
    (np.zeros(6)[::2], TypeError, "The given array is not contiguous"),
    (None, TypeError, "argument 'p': 'NoneType' object cannot be cast as 'ndarray'"),
]


@pytest.mark.parametrize("value, exc, message", PARAMS_ERRORS)
def test_params_assignment_errors_leave_params(osc, value, exc, message):
    with pytest.raises(exc) as info:
        osc.params = value
    assert type(info.value) is exc
    assert str(info.value) == message
    assert osc.params.tolist() == [4.0, 2.0, 0.5]


# Calls that fail at each stage after shared access is taken (conversion,
# contiguity, lengths, names, the engine) or before it (binding). Each must
# leave the model free, so that a later params assignment goes through.
_X = np.array([1.0, 0.0])
_GRID = np.array([0.0, 0.5, 1.0])
FAILING_CALLS = [
    ("binding", lambda m: m.rhs(), TypeError),
    ("conversion", lambda m: m.rhs([1.0, 0.0]), TypeError),
    ("count overflow", lambda m: m.step(_X, None, 0.0, 0.1, max_newton=-1), OverflowError),
    ("contiguity", lambda m: m.energy(np.zeros(4)[::2]), TypeError),
    ("state length", lambda m: m.grad_h(np.zeros(3)), ValueError),
    ("solver name", lambda m: m.step(_X, None, 0.0, 0.1, method="RK4"), ValueError),
    ("driver", lambda m: m.simulate(_X, _GRID[:1]), ValueError),
    ("numerical", lambda m: m.step(np.array([1e308, 0.0]), None, 0.0, 1.0, method="euler"),
     RuntimeError),
    ("batch", lambda m: m.simulate_batch(np.zeros((2, 2)), _GRID, params=np.ones((3, 3))),
     ValueError),
    ("getter then nothing", lambda m: m.output_names, None),
]


@pytest.mark.parametrize("call, exc", [c[1:] for c in FAILING_CALLS],
                         ids=[c[0] for c in FAILING_CALLS])
def test_every_call_releases_the_model(call, exc):
    m = make(oscillator_doc())
    if exc is None:
        call(m)
    else:
        with pytest.raises(exc):
            call(m)
    m.params = np.array([1.0, 2.0, 3.0])
    assert m.params.tolist() == [1.0, 2.0, 3.0]


class AssigningFloat:
    """A time whose conversion tries to change the parameters of the model
    whose method is converting it."""

    def __init__(self, model):
        self.model = model
        self.error = None

    def __float__(self):
        try:
            self.model.params = np.array([9.0, 9.0, 9.0])
        except RuntimeError as e:
            self.error = e
            raise
        return 0.0


def test_arguments_are_converted_under_shared_access(osc):
    t = AssigningFloat(osc)
    with pytest.raises(RuntimeError) as info:
        osc.rhs(_X, None, t)
    # The in-use error passes unchanged: only an exact TypeError is reworded.
    assert info.value is t.error
    assert "in use" in str(info.value)
    assert osc.params.tolist() == [4.0, 2.0, 0.5]
    osc.params = np.array([1.0, 2.0, 3.0])
    assert osc.params.tolist() == [1.0, 2.0, 3.0]


def test_params_delete_and_read_only_properties(osc):
    with pytest.raises(AttributeError) as info:
        del osc.params
    assert str(info.value) == "can't delete attribute"
    for name in ("n_states", "n_inputs", "n_params", "output_names", "has_jacobian"):
        with pytest.raises(AttributeError):
            setattr(osc, name, 5)
    assert osc.n_states == 2


def test_model_without_parameters(empty):
    assert empty.params.dtype == np.float64
    assert empty.params.shape == (0,)
    empty.params = np.zeros(0)
    assert empty.params.shape == (0,)


def test_nan_parameter_values_load():
    doc = {**example_doc(), "n_params": 3, "param_values": [1, "x", None]}
    p = make(doc).params
    assert p[0] == 1.0 and np.isnan(p[1]) and np.isnan(p[2])


def test_repr():
    assert repr(make(oscillator_doc())) == (
        "velmo_engine.Model(n_states=2, n_inputs=1, n_params=3, jacobian=analytic)")
    fd = make(oscillator_doc(jacobian=False))
    assert repr(fd) == (
        "velmo_engine.Model(n_states=2, n_inputs=1, n_params=3, jacobian=finite-difference)")
    assert str(fd) == repr(fd)
    assert repr(make(empty_doc())) == (
        "velmo_engine.Model(n_states=0, n_inputs=0, n_params=0, jacobian=finite-difference)")
