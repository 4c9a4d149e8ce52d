"""Model documents and small helpers for the Python tests.

Documents are built as dicts and serialised with json.dumps. Slot layout of
the value table: states, then inputs, then parameters, then the time.
"""

import json

import numpy as np
import velmo_engine


def ref(slot):
    return ["ref", slot]


def const(value):
    return ["const", value]


def op(name, *operands):
    return [name, *operands]


def example_doc():
    """dx/dt = u - p*x, H = x^2/2, one port (y = x, value u), output "x"."""
    return {
        "n_states": 1,
        "n_inputs": 1,
        "n_params": 1,
        "param_values": [2.0],
        "rhs": [op("sub", ref(1), op("mul", ref(2), ref(0)))],
        "energy": op("mul", const(0.5), op("mul", ref(0), ref(0))),
        "port_outputs": [ref(0)],
        "port_values": [ref(1)],
        "outputs": [ref(0)],
        "output_names": ["x"],
    }


# Damped oscillator: q (slot 0), p (slot 1), force u (slot 2), stiffness k
# (slot 3), mass m (slot 4), damping c (slot 5), time (slot 6).
Q, P, U, K, M, C, T = range(7)


def oscillator_doc(jacobian=True):
    velocity = op("div", ref(P), ref(M))
    doc = {
        "n_states": 2,
        "n_inputs": 1,
        "n_params": 3,
        "param_values": [4.0, 2.0, 0.5],
        "rhs": [
            velocity,
            op("add", op("sub", op("neg", op("mul", ref(K), ref(Q))),
                         op("mul", ref(C), velocity)), ref(U)),
        ],
        "energy": op("add", op("mul", const(0.5), op("mul", ref(K), op("mul", ref(Q), ref(Q)))),
                     op("mul", const(0.5), op("div", op("mul", ref(P), ref(P)), ref(M)))),
        "grad_H": [op("mul", ref(K), ref(Q)), velocity],
        "port_outputs": [velocity],
        "port_values": [ref(U)],
        "outputs": [ref(Q), velocity, op("add", ref(T), ref(U))],
        "output_names": ["position", "velocity", "t_plus_u"],
    }
    if jacobian:
        doc["jacobian"] = [
            const(0.0), op("div", const(1.0), ref(M)),
            op("neg", ref(K)), op("neg", op("div", ref(C), ref(M))),
        ]
    return doc


def oscillator_rhs(x, u, params):
    k, m, c = params
    q, p = x
    v = p / m
    return np.array([v, -k * q - c * v + u[0]])


def empty_doc():
    return {"n_states": 0, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": []}


def square_doc():
    """dx/dt = x^2: blows up at t = 1/x0."""
    return {
        "n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
        "rhs": [op("mul", ref(0), ref(0))],
        "energy": op("mul", ref(0), ref(0)),
    }


def decay_doc():
    """dx/dt = -a*x for two states with their own rates, no inputs."""
    return {
        "n_states": 2, "n_inputs": 0, "n_params": 2, "param_values": [1.0, 3.0],
        "rhs": [op("neg", op("mul", ref(2), ref(0))), op("neg", op("mul", ref(3), ref(1)))],
        "energy": op("add", op("mul", ref(0), ref(0)), op("mul", ref(1), ref(1))),
    }


def make(doc):
    return velmo_engine.Model(json.dumps(doc))


def vec(*values):
    return np.array(values, dtype=np.float64)


