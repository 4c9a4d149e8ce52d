"""Loading errors say where in the document the fault is, in a note."""

import json
import traceback

import pytest

import velmo_engine
from models import const, empty_doc, example_doc, op, ref


def with_(doc, **members):
    return json.dumps({**doc, **members})


CASES = [
    ("{}", "missing integer n_states", "at n_states"),
    ("[1, 2]", "missing integer n_states", "at n_states"),
    ('{"n_states": 1}\n  x', "not JSON: trailing characters at line 2 column 3",
     "at line 2 column 3"),
    (with_(example_doc(), param_values=[]), "param_values length differs from n_params",
     "at param_values"),
    (with_(example_doc(), rhs=[op("sub", ref(1), op("sin", ref(0), ref(2)))]),
     "sin expects 1 operand(s), got 2", 'at rhs[0] > operand 2 of "sub" > operand 2 of "sin"'),
    (with_(example_doc(), rhs=[op("sin", ref(0), ref(2))]),
     "sin expects 1 operand(s), got 2", 'at rhs[0] > operand 2 of "sin"'),
    (with_(empty_doc(), n_states=3, rhs=[ref(0), ref(1), ref(2)],
           jacobian=[const(0)] * 7 + [op("nope")] + [const(0)]),
     "unknown operator nope", "at jacobian[7]"),
    (with_(example_doc(), energy=5), "expected a list, got 5", "at energy"),
    (with_(example_doc(), outputs=[ref(0), op("mul", ref(9), ref(0))], output_names=["a", "b"]),
     "expression refers to table slot 9 but the table has 4 entries",
     'at outputs[1] > operand 1 of "mul"'),
    (with_(example_doc(), port_values=[]), "port_values and port_outputs differ in length",
     "at port_values"),
    (with_(example_doc(), n_inputs=2**24 + 1), "n_inputs 16777217 is too large", "at n_inputs"),
]


@pytest.mark.parametrize("text, message, note", CASES, ids=[c[2] for c in CASES])
def test_the_note_says_where_and_the_message_is_unchanged(text, message, note):
    with pytest.raises(ValueError) as info:
        velmo_engine.Model(text)
    assert str(info.value) == "malformed model: " + message
    assert info.value.__notes__ == [note]
    # Under the message in a traceback.
    shown = "".join(traceback.format_exception(info.value))
    if hasattr(BaseException, "add_note"):
        assert shown.rstrip().endswith(f"malformed model: {message}\n{note}")


def test_a_good_document_loads(example):
    assert example.n_states == 1
