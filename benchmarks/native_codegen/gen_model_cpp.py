#!/usr/bin/env python3
"""Prints a model document as C++: one C++ expression per expression tree.

The generated code is the yardstick the engine is measured against: what a
compiler makes of the same model when every tree is written out as source. So
it must compute exactly what the engine computes, bit for bit:

- every node becomes the same IEEE operation on the same operands in the same
  order (a node's operands are its C++ operands, left to right);
- the operators whose meaning is more than one instruction (sign, pow with its
  exponent-2 rule, max, min, gt, where, pw) go through the small inline
  helpers of model_ops.hpp, which spell out the engine's semantics;
- exp, log, sin, cos, tanh and pow are the C library's;
- constants are written as hexadecimal floating literals, so no decimal
  round trip can change them.

Slots are read from four places, as a compiled model would see them: the
state array x, the input array u, the parameter array p and the time t.

For every scenario of a scenarios file (or those named with --only) it writes
<out-dir>/<name>.hpp with one struct `<name>` in namespace velmo_gen:
dimensions, default parameters, the scenario (initial state, grid, inputs,
methods), and rhs, jacobian (when the document has one), energy, grad_h,
outputs, port_outputs and supplied_power. <out-dir>/generated_models.hpp
includes them all and lists them in VELMO_GENERATED_MODELS(X).

Usage: gen_model_cpp.py --scenarios benchmarks/models/scenarios.json --out-dir DIR
"""

from __future__ import annotations

import argparse
import json
import math
import re
import sys
from pathlib import Path

UNARY_CALLS = {
    "sqrt": "std::sqrt",
    "exp": "std::exp",
    "log": "std::log",
    "abs": "std::fabs",
    "tanh": "std::tanh",
    "sin": "std::sin",
    "cos": "std::cos",
    "sign": "vm_sign",
}
BINARY_INFIX = {"add": "+", "sub": "-", "mul": "*", "div": "/"}
BINARY_CALLS = {"pow": "vm_pow", "max": "vm_max", "min": "vm_min", "gt": "vm_gt"}


def parse_document(text: str):
    # The engine reads "-0" as the double -0.0; Python's int would lose the sign.
    def parse_int(s: str):
        return -0.0 if s == "-0" else int(s)

    return json.loads(text, parse_int=parse_int)


def cpp_double(v) -> str:
    """A C++ literal for the double the engine makes of JSON number v."""
    d = float(v)
    if math.isnan(d):
        return "std::numeric_limits<double>::quiet_NaN()"
    if math.isinf(d):
        return ("-" if d < 0 else "") + "std::numeric_limits<double>::infinity()"
    return "(" + d.hex() + ")" if d < 0 or math.copysign(1.0, d) < 0 else d.hex()


def coef_double(v) -> str:
    # A coefficient that is not a JSON number is a quiet NaN (no error).
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return "std::numeric_limits<double>::quiet_NaN()"
    return cpp_double(v)


class Emitter:
    """Turns the trees of one document into C++ expressions."""

    def __init__(self, n_states: int, n_inputs: int, n_params: int):
        self.ns, self.ni, self.np = n_states, n_inputs, n_params
        self.tables: list[tuple[list[str], list[list[str]]]] = []

    def slot(self, s: int) -> str:
        if s < self.ns:
            return f"x[{s}]"
        s -= self.ns
        if s < self.ni:
            return f"u[{s}]"
        s -= self.ni
        if s < self.np:
            return f"p[{s}]"
        if s == self.np:
            return "t"
        raise ValueError(f"slot {s + self.ns + self.ni} lies outside the value table")

    def expr(self, node) -> str:
        if not isinstance(node, list) or not node or not isinstance(node[0], str):
            raise ValueError(f"not an expression node: {node!r}")
        op, args = node[0], node[1:]
        if op == "const":
            return cpp_double(args[0])
        if op == "ref":
            return self.slot(int(args[0]))
        if op == "neg":
            return f"(-{self.expr(args[0])})"
        if op in UNARY_CALLS:
            return f"{UNARY_CALLS[op]}({self.expr(args[0])})"
        if op in BINARY_INFIX:
            return f"({self.expr(args[0])} {BINARY_INFIX[op]} {self.expr(args[1])})"
        if op in BINARY_CALLS:
            return f"{BINARY_CALLS[op]}({self.expr(args[0])}, {self.expr(args[1])})"
        if op == "where":
            c, a, b = (self.expr(x) for x in args)
            return f"vm_where({c}, {a}, {b})"
        if op == "pw":
            x = self.expr(args[0])  # lowered first: nested tables get smaller indices
            knots = [cpp_double(k) for k in args[1]]
            coefs = [[coef_double(c) for c in triple] for triple in args[2]]
            index = len(self.tables)
            self.tables.append((knots, coefs))
            return f"vm_pw(pw{index}_knots, pw{index}_coefs, {len(knots) - 1}, {x})"
        raise ValueError(f"unknown operator {op!r}")


def programs(doc, key) -> list:
    v = doc.get(key)
    return [] if v is None else v


SIG = ("[[maybe_unused]] const double* x, [[maybe_unused]] const double* u, "
       "[[maybe_unused]] const double* p, [[maybe_unused]] double t")


def vector_function(name: str, em: Emitter, trees: list) -> list[str]:
    lines = [f"    static void {name}({SIG}, [[maybe_unused]] double* out) noexcept {{"]
    for i, tree in enumerate(trees):
        lines.append(f"        out[{i}] = {em.expr(tree)};")
    lines.append("    }")
    return lines


def array_init(values: list[str]) -> str:
    return "{" + ", ".join(values) + "}" if values else "{}"


def generate(name: str, doc, doc_path: Path, scenario: dict | None = None) -> str:
    """The header of one model; the scenario block only when a scenario is given."""
    ns, ni, np_ = int(doc["n_states"]), int(doc["n_inputs"]), int(doc["n_params"])
    em = Emitter(ns, ni, np_)
    jac = doc.get("jacobian")
    energy = doc.get("energy") or ["const", 0]
    ports_y, ports_v = programs(doc, "port_outputs"), programs(doc, "port_values")
    outputs, grad = programs(doc, "outputs"), programs(doc, "grad_H")

    body: list[str] = []
    body += vector_function("rhs", em, doc["rhs"])
    if jac is not None:
        body += vector_function("jacobian", em, jac)
    body.append(f"    static double energy({SIG}) noexcept {{ return {em.expr(energy)}; }}")
    body += vector_function("grad_h", em, grad)
    body += vector_function("outputs", em, outputs)
    body += vector_function("port_outputs", em, ports_y)
    body.append(f"    static double supplied_power({SIG}) noexcept {{")
    body.append("        double sum = 0.0;")
    for y, v in zip(ports_y, ports_v):
        body.append("        {")
        body.append(f"            const double y = {em.expr(y)};")
        body.append(f"            const double v = {em.expr(v)};")
        body.append("            sum += v * y;")
        body.append("        }")
    body.append("        return sum;")
    body.append("    }")

    tables: list[str] = []
    for i, (knots, coefs) in enumerate(em.tables):
        tables.append(f"    static constexpr double pw{i}_knots[] = {array_init(knots)};")
        rows = ", ".join(array_init(c) for c in coefs)
        tables.append(f"    static constexpr double pw{i}_coefs[][3] = {{{rows}}};")

    params = [cpp_double(v) if isinstance(v, (int, float)) and not isinstance(v, bool)
              else "std::numeric_limits<double>::quiet_NaN()" for v in doc["param_values"]]

    head = [
        "// Generated by benchmarks/native_codegen/gen_model_cpp.py from",
        f"// {doc_path.name}: do not edit.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cmath>",
        "#include <cstddef>",
        "#include <limits>",
        "",
        '#include "model_ops.hpp"',
        "",
        "namespace velmo_gen {",
        "",
        f"struct {name} {{",
        f'    static constexpr const char* name = "{name}";',
        f"    static constexpr const char* document = {json.dumps(str(doc_path.resolve()))};",
        f"    static constexpr std::size_t n_states = {ns};",
        f"    static constexpr std::size_t n_inputs = {ni};",
        f"    static constexpr std::size_t n_params = {np_};",
        f"    static constexpr std::size_t n_grad_h = {len(grad)};",
        f"    static constexpr std::size_t n_outputs = {len(outputs)};",
        f"    static constexpr std::size_t n_ports = {len(ports_y)};",
        f"    static constexpr bool has_jacobian = {'true' if jac is not None else 'false'};",
        f"    static constexpr std::array<double, {np_}> param_values = {array_init(params)};",
        "",
    ]
    if scenario is not None:
        x0 = [cpp_double(v) for v in scenario["x0"]]
        amp = [cpp_double(v) for v in scenario.get("amp", [])]
        omega = [cpp_double(v) for v in scenario.get("omega", [])]
        methods = ", ".join(f'"{m}"' for m in scenario["methods"])
        linear = "true" if scenario["interp"] == "linear" else "false"
        head += [
            "    // The scenario: u_j(t_i) = amp_j * sin(omega_j * t_i) on the grid",
            "    // t_i = t_end * i / (n_points - 1).",
            f"    static constexpr std::array<double, {len(x0)}> x0 = {array_init(x0)};",
            f"    static constexpr double t_end = {cpp_double(scenario['t_end'])};",
            f"    static constexpr std::size_t n_points = {int(scenario['n_points'])};",
            f"    static constexpr std::array<double, {len(amp)}> amp = {array_init(amp)};",
            f"    static constexpr std::array<double, {len(omega)}> omega = {array_init(omega)};",
            f"    static constexpr bool linear = {linear};",
            f"    static constexpr std::array<const char*, {len(scenario['methods'])}> methods = "
            f"{{{methods}}};",
            "",
        ]
    tail = ["};", "", "}  // namespace velmo_gen", ""]
    return "\n".join(head + tables + ([""] if tables else []) + body + tail)


LIBM = {"exp", "log", "sin", "cos", "tanh", "pow"}


def sharing(trees: list) -> tuple[int, int, int, int]:
    """Operations in a group of trees, and how many of them are distinct.

    Returns (operations, distinct operations, C library calls, distinct C
    library calls), leaves not counted. Two operations are the same when they
    apply the same operator to the same operands, so computing each distinct
    one once per group gives the same bits."""
    ids: dict[tuple, int] = {}  # one number per distinct node
    counts = [0, 0, 0, 0]

    def visit(node) -> int:
        op = node[0]
        if op in ("const", "ref"):
            key: tuple = (op, repr(float(node[1])) if op == "const" else int(node[1]))
            return ids.setdefault(key, len(ids))
        if op == "pw":
            key = (op, visit(node[1]), json.dumps(node[2:]))
        else:
            key = (op,) + tuple(visit(a) for a in node[1:])
        # pow by a constant 2 is a multiplication, not a call
        libm = op in LIBM and not (op == "pow" and node[2] == ["const", 2.0])
        counts[0] += 1
        counts[2] += libm
        if key not in ids:
            ids[key] = len(ids)
            counts[1] += 1
            counts[3] += libm
        return ids[key]

    for tree in trees:
        visit(tree)
    return counts[0], counts[1], counts[2], counts[3]


def print_sharing(name: str, doc) -> None:
    groups = {"rhs": doc["rhs"], "jacobian": doc.get("jacobian") or [],
              "energy": [doc["energy"]] if doc.get("energy") is not None else [],
              "grad_H": programs(doc, "grad_H"), "outputs": programs(doc, "outputs")}
    for group, trees in groups.items():
        if not trees:
            continue
        ops, distinct, calls, distinct_calls = sharing(trees)
        print(f"{name:16} {group:9} {len(trees):6} trees {ops:8} operations {distinct:7} distinct"
              f" ({distinct / max(ops, 1):4.0%}); C library calls {calls:6}, distinct {distinct_calls:5}")


def write_if_changed(path: Path, text: str) -> None:
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--scenarios", required=True, type=Path)
    ap.add_argument("--out-dir", required=True, type=Path)
    ap.add_argument("--only", nargs="*", help="scenario names to generate (default: all)")
    ap.add_argument("--sharing", action="store_true",
                    help="print how many operations of each group are distinct, write nothing")
    args = ap.parse_args()

    scenarios = json.loads(args.scenarios.read_text(encoding="utf-8"))
    names = args.only if args.only else list(scenarios)
    args.out_dir.mkdir(parents=True, exist_ok=True)
    for name in names:
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            print(f"scenario name {name!r} is not a C++ identifier", file=sys.stderr)
            return 1
        sc = scenarios[name]
        doc_path = args.scenarios.parent / sc["document"]
        doc = parse_document(doc_path.read_text(encoding="utf-8"))
        if args.sharing:
            print_sharing(name, doc)
            continue
        write_if_changed(args.out_dir / f"{name}.hpp", generate(name, doc, doc_path, sc))

    if args.sharing:
        return 0
    index = ["// Generated by benchmarks/native_codegen/gen_model_cpp.py: do not edit.",
             "#pragma once", ""]
    index += [f'#include "{n}.hpp"' for n in names]
    index += ["", "#define VELMO_GENERATED_MODELS(X) " + " ".join(f"X({n})" for n in names), ""]
    write_if_changed(args.out_dir / "generated_models.hpp", "\n".join(index))
    return 0


if __name__ == "__main__":
    sys.exit(main())
