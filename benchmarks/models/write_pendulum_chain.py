#!/usr/bin/env python3
"""Writes the model document of a row of coupled pendulums, as a model generator would.

N pendulums hang side by side from hinges spaced d apart; neighbouring bobs are
joined by springs of zero rest length; every hinge has viscous friction and a
Stribeck friction (Coulomb level fc, static level fs, Stribeck velocity vs,
smoothed by tanh over eps); a torque u drives the first hinge.

States: the angles theta_0 .. theta_{N-1}, then the momenta p_0 .. p_{N-1}.
Input: u. Parameters: m, l, g, k, d, c, fc, fs, vs, eps. Then the time.

    H = sum_i p_i^2 / (2 m l^2) + sum_i m g l (1 - cos theta_i)
        + sum_i k/2 ((X_{i+1} - X_i)^2 + (Y_{i+1} - Y_i)^2),
    X_i = i d + l sin theta_i,  Y_i = -l cos theta_i,
    dtheta_i/dt = dH/dp_i,
    dp_i/dt = -dH/dtheta_i - c w_i - (fc + (fs - fc) exp(-(w_i/vs)^2)) tanh(w_i/eps) [+ u],
    w_i = p_i / (m l l).

Like a generator, it differentiates symbolically and writes every expression
out in full: nothing is shared, so the same sines, cosines, exponentials and
hyperbolic tangents of the states recur across many rhs and Jacobian entries.
The Jacobian is the exact derivative of the rhs, entry by entry (row-major).

Usage: write_pendulum_chain.py --links 10 --out pendulum_chain.json
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

PARAMS = ["m", "l", "g", "k", "d", "c", "fc", "fs", "vs", "eps"]
DEFAULTS = [1.0, 1.0, 9.81, 2.0, 1.2, 0.05, 0.05, 0.12, 0.3, 0.05]


def const(v: float) -> list:
    return ["const", float(v)]


ZERO, ONE = const(0.0), const(1.0)


def is_const(e, v: float) -> bool:
    return e[0] == "const" and e[1] == v


def add(a, b):
    if is_const(a, 0.0):
        return b
    if is_const(b, 0.0):
        return a
    return ["add", a, b]


def sub(a, b):
    if is_const(b, 0.0):
        return a
    if is_const(a, 0.0):
        return ["neg", b]
    return ["sub", a, b]


def mul(a, b):
    if is_const(a, 0.0) or is_const(b, 0.0):
        return ZERO
    if is_const(a, 1.0):
        return b
    if is_const(b, 1.0):
        return a
    return ["mul", a, b]


def div(a, b):
    if is_const(a, 0.0):
        return ZERO
    return ["div", a, b]


def neg(a):
    return ZERO if is_const(a, 0.0) else ["neg", a]


def total(terms: list):
    """The sum of terms as a balanced tree, so that long sums stay shallow
    (documents may nest at most 128 levels)."""
    if len(terms) == 1:
        return terms[0]
    mid = len(terms) // 2
    return add(total(terms[:mid]), total(terms[mid:]))


def refs(e) -> set[int]:
    if e[0] == "ref":
        return {e[1]}
    if e[0] == "const":
        return set()
    out: set[int] = set()
    for a in e[1:]:
        out |= refs(a)
    return out


def diff(e, s: int):
    """d e / d slot s, written out in full with the trivial zeros and ones removed."""
    if s not in refs(e):
        return ZERO
    op = e[0]
    if op == "ref":
        return ONE
    if op == "add":
        return add(diff(e[1], s), diff(e[2], s))
    if op == "sub":
        return sub(diff(e[1], s), diff(e[2], s))
    if op == "neg":
        return neg(diff(e[1], s))
    if op == "mul":
        return add(mul(diff(e[1], s), e[2]), mul(e[1], diff(e[2], s)))
    if op == "div":
        da, db = diff(e[1], s), diff(e[2], s)
        if is_const(db, 0.0):
            return div(da, e[2])
        return div(sub(mul(da, e[2]), mul(e[1], db)), ["pow", e[2], const(2.0)])
    if op == "sin":
        return mul(["cos", e[1]], diff(e[1], s))
    if op == "cos":
        return mul(neg(["sin", e[1]]), diff(e[1], s))
    if op == "exp":
        return mul(["exp", e[1]], diff(e[1], s))
    if op == "tanh":
        return mul(sub(ONE, ["pow", ["tanh", e[1]], const(2.0)]), diff(e[1], s))
    if op == "pow" and e[2][0] == "const":
        n = e[2][1]
        if n == 2.0:
            return mul(mul(const(2.0), e[1]), diff(e[1], s))
        return mul(mul(e[2], ["pow", e[1], const(n - 1.0)]), diff(e[1], s))
    raise ValueError(f"cannot differentiate {op}")


def build(n: int) -> dict:
    theta = [["ref", i] for i in range(n)]
    mom = [["ref", n + i] for i in range(n)]
    u = ["ref", 2 * n]
    p = {name: ["ref", 2 * n + 1 + j] for j, name in enumerate(PARAMS)}

    def inertia():
        return mul(p["m"], mul(p["l"], p["l"]))

    def omega(i):
        return div(mom[i], inertia())

    def bob_x(i):
        return add(mul(const(i), p["d"]), mul(p["l"], ["sin", theta[i]]))

    def bob_y(i):
        return neg(mul(p["l"], ["cos", theta[i]]))

    kinetic = [div(["pow", mom[i], const(2.0)], mul(const(2.0), inertia())) for i in range(n)]
    gravity = [mul(mul(mul(p["m"], p["g"]), p["l"]), sub(ONE, ["cos", theta[i]]))
               for i in range(n)]
    springs = [mul(div(p["k"], const(2.0)),
                   add(["pow", sub(bob_x(i + 1), bob_x(i)), const(2.0)],
                       ["pow", sub(bob_y(i + 1), bob_y(i)), const(2.0)]))
               for i in range(n - 1)]
    h = total(kinetic + gravity + springs)

    def friction(i):
        w = omega(i)
        stribeck = ["exp", neg(["pow", div(w, p["vs"]), const(2.0)])]
        level = add(p["fc"], mul(sub(p["fs"], p["fc"]), stribeck))
        return mul(level, ["tanh", div(omega(i), p["eps"])])

    rhs = [diff(h, n + i) for i in range(n)]
    for i in range(n):
        force = sub(sub(neg(diff(h, i)), mul(p["c"], omega(i))), friction(i))
        rhs.append(add(force, u) if i == 0 else force)
    states = range(2 * n)
    jacobian = [diff(rhs[j], i) for j in states for i in states]

    return {
        "n_states": 2 * n,
        "n_inputs": 1,
        "n_params": len(PARAMS),
        "param_values": DEFAULTS,
        "rhs": rhs,
        "jacobian": jacobian,
        "energy": h,
        "grad_H": [diff(h, s) for s in states],
        "port_outputs": [omega(0)],
        "port_values": [u],
        "outputs": [bob_x(n - 1), bob_y(n - 1)],
        "output_names": ["x_last", "y_last"],
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--links", type=int, default=10)
    ap.add_argument("--out", type=Path, required=True)
    args = ap.parse_args()
    if args.links < 2:
        print("need at least two pendulums", file=sys.stderr)
        return 1
    text = json.dumps(build(args.links), separators=(",", ":")) + "\n"
    if not args.out.exists() or args.out.read_text(encoding="utf-8") != text:
        args.out.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
