"""Pickling and copying a Model.

A pickle holds the document text and the current parameters; unpickling loads
the document again and assigns the parameters, each with its usual checks.
"""

import concurrent.futures
import copy
import json
import multiprocessing
import pickle
import threading

import numpy as np
import pytest

import velmo_engine
from models import decay_doc, empty_doc, example_doc, make, oscillator_doc, vec
from remote import changed_in_worker, remote_results, results

PROTOCOLS = list(range(2, pickle.HIGHEST_PROTOCOL + 1))
# Parameter values whose bits a text round trip could lose: -0.0, a NaN with
# a payload, a subnormal and a value with all 53 significant bits.
ODD_PARAMS = np.array([-0.0, np.frombuffer(b"\x01\x00\x00\x00\x00\x00\xf8\x7f")[0],
                       5e-324])
DOCS = {
    "oscillator": oscillator_doc(),
    "oscillator-fd": oscillator_doc(jacobian=False),
    "example": example_doc(),
    "decay": decay_doc(),
    "empty": empty_doc(),
}


def changed(model):
    """The model with parameters that differ from its document's."""
    p = model.params
    if len(p) == 3:
        p = np.array([3.0, 0.1 + 0.2, 0.75])
    elif len(p):
        p = p * 1.5 + 0.125
    model.params = p
    return model


def document(model):
    return model.__reduce__()[1][0]


def assert_equivalent(a, b):
    assert a is not b
    assert document(a) == document(b)
    assert repr(a) == repr(b)
    assert a.output_names == b.output_names
    assert results(a) == results(b)


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("name", DOCS)
def test_round_trip(name, protocol):
    m = changed(make(DOCS[name]))
    back = pickle.loads(pickle.dumps(m, protocol=protocol))
    assert type(back) is velmo_engine.Model
    assert_equivalent(m, back)
    assert back.params.tobytes() == m.params.tobytes()


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_parameter_bits_travel(protocol):
    m = make(oscillator_doc())
    m.params = ODD_PARAMS
    back = pickle.loads(pickle.dumps(m, protocol=protocol))
    assert back.params.tobytes() == ODD_PARAMS.tobytes()


def test_pickle_holds_the_document_and_the_parameters():
    text = json.dumps(oscillator_doc())
    m = velmo_engine.Model(text)
    m.params = vec(1.0, 2.0, 3.0)
    cls, args, state = m.__reduce__()
    assert cls is velmo_engine.Model
    assert args == (text,)
    assert type(args[0]) is str
    assert state.tolist() == [1.0, 2.0, 3.0]
    # The state is a new array, not a view of the model's values.
    state[0] = 99.0
    assert m.params.tolist() == [1.0, 2.0, 3.0]


def test_a_str_subclass_document_is_kept_as_str():
    class Text(str):
        pass

    m = velmo_engine.Model(Text(json.dumps(example_doc())))
    doc = document(m)
    assert type(doc) is str and doc == json.dumps(example_doc())
    assert b"Text" not in pickle.dumps(m)


def test_setstate_is_the_params_assignment():
    m = make(oscillator_doc())
    assert m.__setstate__(vec(7.0, 8.0, 9.0)) is None
    assert m.params.tolist() == [7.0, 8.0, 9.0]


COPIES = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": lambda m: pickle.loads(pickle.dumps(m, pickle.HIGHEST_PROTOCOL)),
}


@pytest.mark.parametrize("how", COPIES)
def test_copies_are_independent(how):
    m = changed(make(oscillator_doc()))
    c = COPIES[how](m)
    assert_equivalent(m, c)
    before = m.params
    c.params = vec(1.0, 1.0, 1.0)
    assert m.params.tobytes() == before.tobytes()
    m.params = vec(2.0, 2.0, 2.0)
    assert c.params.tolist() == [1.0, 1.0, 1.0]
    # Each one computes with its own parameters only.
    fresh = make(oscillator_doc())
    fresh.params = vec(1.0, 1.0, 1.0)
    assert results(c) == results(fresh)


def test_deepcopy_keeps_shared_references_shared():
    m = make(example_doc())
    pair = copy.deepcopy([m, m])
    assert pair[0] is pair[1] and pair[0] is not m


def test_copying_and_pickling_a_model_in_use():
    # Copying and pickling only read, like any getter: they work while a
    # simulation holds the model, and what they make is free of that hold.
    m = make(oscillator_doc(jacobian=False))
    grid = np.linspace(0.0, 100.0, 1_000_000)
    thread = threading.Thread(target=m.simulate, args=(vec(1.0, 0.0), grid),
                              kwargs={"record_outputs": False})
    thread.start()
    made = []
    try:
        while thread.is_alive() and not made:
            try:
                m.params = vec(4.0, 2.0, 0.5)
                continue
            except RuntimeError:
                pass  # held by the simulation: copy now
            made = [copy.copy(m), copy.deepcopy(m), pickle.loads(pickle.dumps(m))]
            in_use = thread.is_alive()
    finally:
        thread.join()
    assert made and in_use
    for c in made:
        c.params = vec(1.0, 1.0, 1.0)
        assert c.params.tolist() == [1.0, 1.0, 1.0]


@pytest.mark.parametrize("start_method", ["spawn", "forkserver", "fork"])
def test_process_pool(start_method):
    models = [changed(make(oscillator_doc())), make(example_doc()),
              changed(make(decay_doc()))]
    context = multiprocessing.get_context(start_method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=context) as pool:
        remote = list(pool.map(remote_results, models))
        new_params = vec(0.5, 0.25, 0.125)
        back = pool.submit(changed_in_worker, models[0], new_params).result()
    for m, (doc, out) in zip(models, remote):
        assert doc == document(m)
        assert out == results(m)
    # The worker's change came back; the parent's model kept its own values.
    assert back.params.tolist() == new_params.tolist()
    assert models[0].params.tolist() != new_params.tolist()
    local = make(oscillator_doc())
    local.params = new_params
    assert results(back) == results(local)


class Forged:
    """Pickles as a Model call with whatever arguments and state it is given,
    as an altered pickle would carry them."""

    def __init__(self, args, state):
        self.args = args
        self.state = state

    def __reduce__(self):
        return velmo_engine.Model, self.args, self.state


DOC = json.dumps(oscillator_doc())


def load_error(args):
    """The exception constructing a Model from args raises."""
    with pytest.raises(Exception) as e:
        velmo_engine.Model(*args)
    return e


BAD_DOCUMENTS = {
    "not JSON": (DOC[:-1],),
    "count": (DOC.replace('"n_states": 2', '"n_states": 3'),),
    "slot": (DOC.replace('["ref", 6]', '["ref", 9]'),),
    "operator": (DOC.replace('"div"', '"dvi"'),),
    "bytes": (DOC.encode(),),
    "no document": (),
    "two documents": (DOC, DOC),
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("alteration", BAD_DOCUMENTS)
def test_altered_document_fails_with_the_loaders_message(alteration, protocol):
    args = BAD_DOCUMENTS[alteration]
    expected = load_error(args)
    data = pickle.dumps(Forged(args, vec(4.0, 2.0, 0.5)), protocol=protocol)
    with pytest.raises(expected.type) as e:
        pickle.loads(data)
    assert str(e.value) == str(expected.value)
    assert expected.type in (ValueError, TypeError)


BAD_STATES = {
    "short": (vec(1.0, 2.0), ValueError, "expected 3 parameter values, got 2"),
    "long": (vec(1.0, 2.0, 3.0, 4.0), ValueError, "expected 3 parameter values, got 4"),
    "list": ([1.0, 2.0, 3.0], TypeError,
             "argument 'p': 'list' object cannot be cast as 'ndarray'"),
    "float32": (np.ones(3, dtype=np.float32), TypeError,
                "argument 'p': 'ndarray' object cannot be cast as 'ndarray'"),
    "matrix": (np.ones((3, 1)), TypeError,
               "argument 'p': 'ndarray' object cannot be cast as 'ndarray'"),
    "text": ("1 2 3", TypeError, "argument 'p': 'str' object cannot be cast as 'ndarray'"),
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("alteration", BAD_STATES)
def test_altered_parameters_fail_with_the_setters_message(alteration, protocol):
    state, error, message = BAD_STATES[alteration]
    m = make(oscillator_doc())
    with pytest.raises(error) as direct:
        m.params = state
    assert str(direct.value) == message
    data = pickle.dumps(Forged((DOC,), state), protocol=protocol)
    with pytest.raises(error) as e:
        pickle.loads(data)
    assert str(e.value) == message


def test_a_pickle_without_parameters_loads_the_documents_values():
    # Pickle leaves out a None state altogether: what remains is a plain call
    # of the constructor.
    back = pickle.loads(pickle.dumps(Forged((DOC,), None)))
    assert back.params.tolist() == [4.0, 2.0, 0.5]
    with pytest.raises(TypeError, match="^argument 'p': 'NoneType' object cannot be cast"):
        back.__setstate__(None)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_altered_bytes_never_crash(protocol):
    # Flip one bit in every byte of the document text and of the parameter
    # values. Each pickle then loads to a valid model (a harmless change) or
    # fails with an exception; none may bring the interpreter down.
    m = changed(make(oscillator_doc()))
    data = pickle.dumps(m, protocol=protocol)
    start = data.index(DOC.encode())
    positions = list(range(start, start + len(DOC)))
    # Protocol 2 carries the array's bytes as latin-1 text, where they are
    # not found verbatim; later protocols carry them as they are.
    params_at = data.find(m.params.tobytes())
    if protocol > 2:
        assert params_at > 0
        positions += range(params_at, params_at + 24)
    loaded = failed = 0
    for i in positions:
        for bit in (0x01, 0x20, 0x80):
            altered = bytearray(data)
            altered[i] ^= bit
            try:
                back = pickle.loads(bytes(altered))
            except (ValueError, TypeError, UnicodeDecodeError) as e:
                failed += 1
                assert str(e)
                continue
            loaded += 1
            # A model that loads is complete: it pickles and computes.
            again = pickle.loads(pickle.dumps(back, protocol=protocol))
            assert document(again) == document(back)
            assert again.params.tobytes() == back.params.tobytes()
            back.simulate(np.zeros(back.n_states), np.linspace(0.0, 0.1, 3), method="rk4")
    assert loaded > 0 and failed > 0
