"""Write examples/models/duffing.json, the Duffing oscillator driven through its port.

The shipped document is generated once by this script and committed; rerun it
after changing the model here.

Value table of the model (slot: meaning)

    0 q      displacement
    1 p      momentum
    2 u      external force (the port input)
    3 m      mass
    4 k      linear stiffness
    5 alpha  cubic stiffness
    6 c      viscous damping
    7 t      time

Equations

    dq/dt = p/m
    dp/dt = -k q - alpha q^3 - c p/m + u
    H     = p^2/(2m) + k q^2/2 + alpha q^4/4

so dH/dt = u * p/m - c (p/m)^2: the port (force u, velocity p/m) supplies power
and the damper takes it out.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

OUT = Path(__file__).resolve().parent / "models" / "duffing.json"

# slots
Q, P, U, M, K, ALPHA, C, T = range(8)
PARAM_VALUES = [1.0, 1.0, 0.5, 0.1]  # m, k, alpha, c


def ref(slot: int) -> list:
    return ["ref", slot]


def const(v: float) -> list:
    return ["const", v]


def add(a: list, b: list) -> list:
    return ["add", a, b]


def sub(a: list, b: list) -> list:
    return ["sub", a, b]


def mul(a: list, b: list) -> list:
    return ["mul", a, b]


def div(a: list, b: list) -> list:
    return ["div", a, b]


def neg(a: list) -> list:
    return ["neg", a]


q, p, u, m, k, alpha, c = (ref(s) for s in (Q, P, U, M, K, ALPHA, C))
q2 = mul(q, q)
velocity = div(p, m)                               # p/m = dH/dp
spring_force = add(mul(k, q), mul(alpha, mul(q, q2)))  # k q + alpha q^3 = dH/dq

document = {
    # not read by the engine (unknown keys are ignored); here for the reader
    "slot_names": ["q", "p", "u", "m", "k", "alpha", "c", "t"],
    "n_states": 2,
    "n_inputs": 1,
    "n_params": 4,
    "param_values": PARAM_VALUES,
    "rhs": [
        velocity,
        add(sub(neg(spring_force), mul(c, velocity)), u),
    ],
    # row-major: d(dq)/dq, d(dq)/dp, d(dp)/dq, d(dp)/dp
    "jacobian": [
        const(0.0),
        div(const(1.0), m),
        neg(add(k, mul(const(3.0), mul(alpha, q2)))),
        neg(div(c, m)),
    ],
    "energy": add(
        add(div(mul(p, p), mul(const(2.0), m)), mul(const(0.5), mul(k, q2))),
        mul(const(0.25), mul(alpha, mul(q2, q2))),
    ),
    "grad_H": [spring_force, velocity],
    "port_outputs": [velocity],
    "port_values": [u],
    "outputs": [q, velocity, spring_force],
    "output_names": ["position", "velocity", "spring_force"],
}


def render(doc: dict) -> str:
    """Pretty-print with one expression per line: readable and diff-friendly."""
    lines = ["{"]
    items = list(doc.items())
    for n, (key, value) in enumerate(items):
        comma = "," if n < len(items) - 1 else ""
        if key in ("rhs", "jacobian", "grad_H", "port_outputs", "port_values", "outputs"):
            lines.append(f"  {json.dumps(key)}: [")
            for i, node in enumerate(value):
                sep = "," if i < len(value) - 1 else ""
                lines.append(f"    {json.dumps(node)}{sep}")
            lines.append(f"  ]{comma}")
        else:
            lines.append(f"  {json.dumps(key)}: {json.dumps(value)}{comma}")
    lines.append("}")
    return "\n".join(lines) + "\n"


def main() -> int:
    OUT.parent.mkdir(parents=True, exist_ok=True)
    text = render(document)
    assert json.loads(text) == document
    OUT.write_text(text)
    print(f"wrote {OUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
