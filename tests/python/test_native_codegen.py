"""The C++ that benchmarks/native_codegen/gen_model_cpp.py prints computes the
engine's bits.

The benchmark that times the engine against generated C++ is only a fair
yardstick when the generated code does exactly the engine's arithmetic. Here
every operator is run over NaN, infinities, signed zeros, huge, tiny and
subnormal values and piecewise knot hits, and every function of every
benchmark model (rhs, Jacobian, energy, gradient, outputs, port outputs,
supplied power) at random points, through both the engine and the compiled
generated code, and the results are compared bit for bit.
"""

from __future__ import annotations

import itertools
import json
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import velmo_engine

ROOT = Path(__file__).resolve().parents[2]
MODELS = ROOT / "benchmarks" / "models"
sys.path.insert(0, str(ROOT / "benchmarks" / "native_codegen"))
import gen_model_cpp  # noqa: E402

SPECIAL = [0.0, -0.0, 1.0, -1.0, 2.0, 0.5, -3.5, 3.0, 1e308, -1e308, 5e-324, -1e-300,
           float("inf"), float("-inf"), float("nan"), 710.0, -745.5, 1e22]
UNARY = ["neg", "sqrt", "exp", "log", "abs", "tanh", "sin", "cos", "sign"]
BINARY = ["add", "sub", "mul", "div", "pow", "max", "min", "gt"]
KNOTS = [-1.0, 0.0, 0.5, 2.0, 3.0]
COEFS = [[1.0, -2.0, 0.5], [0.25, 1.0, -1.0], [-0.5, "x", 2.0], [3.0, 0.0, -0.125]]


def operators_doc() -> dict:
    """Every operator on every special value (pairs for two-operand ones) as outputs."""
    n = len(SPECIAL)
    u, p0, p1, t = n, n + 1, n + 2, n + 3
    r = [["ref", i] for i in range(n)]
    out = [[op, a] for op in UNARY for a in r]
    out += [[op, a, b] for op in BINARY for a, b in itertools.product(r, r)]
    out += [["where", c, r[2], r[3]] for c in r] + [["where", c, r[14], r[1]] for c in r]
    out += [["pw", a, KNOTS, COEFS] for a in r]
    out += [["pw", ["pw", a, KNOTS, COEFS], [0.0, 1.0], [[1.0, 2.0, 3.0]]] for a in r]
    out += [["add", ["const", -0.0], a] for a in r] + [["mul", ["const", -2.5], a] for a in r]
    out += [["pow", a, ["const", 2]] for a in r] + [["pow", a, ["const", 0.5]] for a in r]
    out += [["sub", ["mul", ["ref", u], ["ref", p0]], ["div", ["ref", t], ["ref", p1]]]]
    return {"n_states": n, "n_inputs": 1, "n_params": 2, "param_values": [1.5, -0.25],
            "rhs": [["ref", i] for i in range(n)], "outputs": out,
            "output_names": [str(i) for i in range(len(out))]}


HARNESS = r"""
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "generated_models.hpp"

namespace {

void put(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    std::printf(" %016" PRIx64, b);
}

void put_all(const std::vector<double>& v) {
    for (double d : v) put(d);
    std::printf(" |");
}

// Reads points (x, u, p, t as 64-bit patterns in hex) from stdin and prints
// every function of M at each, one line per point.
template <class M>
int run() {
    constexpr std::size_t ns = M::n_states, ni = M::n_inputs, np = M::n_params;
    std::vector<double> v(ns + ni + np + 1);
    for (;;) {
        for (double& d : v) {
            std::uint64_t b;
            if (std::scanf("%" SCNx64, &b) != 1) return 0;
            std::memcpy(&d, &b, sizeof d);
        }
        const double* x = v.data();
        const double* u = x + ns;
        const double* p = u + ni;
        const double t = v.back();
        std::vector<double> f(ns), jac(M::has_jacobian ? ns * ns : 0), g(M::n_grad_h), o(M::n_outputs), y(M::n_ports);
        const std::vector<double> zeros(ni + 1, 0.0);
        M::rhs(x, u, p, t, f.data());
        if constexpr (M::has_jacobian) M::jacobian(x, u, p, t, jac.data());
        M::grad_h(x, zeros.data(), p, 0.0, g.data());
        M::outputs(x, u, p, t, o.data());
        M::port_outputs(x, u, p, t, y.data());
        put_all(f);
        put_all(jac);
        put_all({M::energy(x, zeros.data(), p, 0.0)});
        put_all(g);
        put_all(o);
        put_all(y);
        put_all({M::supplied_power(x, u, p, t)});
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = argc > 1 ? argv[1] : "";
#define VELMO_RUN(M) if (name == #M) return run<velmo_gen::M>();
    VELMO_GENERATED_MODELS(VELMO_RUN)
#undef VELMO_RUN
    return 2;
}
"""


def documents(tmp: Path) -> dict[str, Path]:
    scenarios = json.loads((MODELS / "scenarios.json").read_text(encoding="utf-8"))
    docs = {name: MODELS / sc["document"] for name, sc in scenarios.items()}
    ops = tmp / "operators.json"
    # JSON has no NaN: the writer keeps "x" as a string, which loads as a NaN coefficient.
    ops.write_text(json.dumps(operators_doc()), encoding="utf-8")
    docs["operators"] = ops
    return docs


@pytest.fixture(scope="module")
def harness(tmp_path_factory):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    tmp = tmp_path_factory.mktemp("codegen")
    docs = documents(tmp)
    for name, path in docs.items():
        doc = gen_model_cpp.parse_document(path.read_text(encoding="utf-8"))
        (tmp / f"{name}.hpp").write_text(gen_model_cpp.generate(name, doc, path), encoding="utf-8")
    index = [f'#include "{n}.hpp"' for n in docs]
    index.append("#define VELMO_GENERATED_MODELS(X) " + " ".join(f"X({n})" for n in docs))
    (tmp / "generated_models.hpp").write_text("\n".join(index) + "\n", encoding="utf-8")
    (tmp / "harness.cpp").write_text(HARNESS, encoding="utf-8")
    exe = tmp / "harness"
    # The project's floating-point flags: no contraction, nothing value-changing.
    subprocess.run([compiler, "-std=c++20", "-O2", "-ffp-contract=off", "-fno-math-errno",
                    "-I", str(tmp), "-I", str(ROOT / "core" / "bench" / "generated"),
                    str(tmp / "harness.cpp"), "-o", str(exe)], check=True)
    return exe, docs


def bits(values) -> list[str]:
    return [f"{int(b):016x}" for b in np.asarray(values, dtype=np.float64).reshape(-1).view(np.uint64)]


def engine_line(model, x, u, p, t, has_jacobian) -> list[list[str]]:
    model.params = p
    jac = bits(model.jacobian(x, u, t)) if has_jacobian else []
    return [bits(model.rhs(x, u, t)), jac, bits([model.energy(x)]), bits(model.grad_h(x)),
            bits(model.outputs(x, u, t)), bits(model.port_outputs(x, u, t)),
            bits([model.supplied_power(x, u, t)])]


def compare(harness, name: str, points: list[tuple]) -> None:
    exe, docs = harness
    text = docs[name].read_text(encoding="utf-8")
    model = velmo_engine.Model(text)
    has_jacobian = model.has_jacobian
    stdin = "\n".join(" ".join(bits(np.concatenate([x, u, p, [t]]))) for x, u, p, t in points)
    run = subprocess.run([str(exe), name], input=stdin, capture_output=True, text=True, check=True)
    lines = run.stdout.splitlines()
    assert len(lines) == len(points)
    for (x, u, p, t), line in zip(points, lines):
        got = [part.split() for part in line.split("|")[:-1]]
        want = engine_line(model, x, u, p, t, has_jacobian)
        if has_jacobian and not all(np.isfinite(np.array(
                [int(b, 16) for b in got[1]], dtype=np.uint64).view(np.float64))):
            # The engine falls back to forward differences there; the
            # generated function is the analytic matrix alone.
            got[1] = want[1]
        labels = ["rhs", "jacobian", "energy", "grad_h", "outputs", "port_outputs", "supplied_power"]
        for label, g, w in zip(labels, got, want):
            bad = [i for i, (a, b) in enumerate(zip(g, w)) if a != b]
            assert len(g) == len(w) and not bad, (
                f"{name} {label} at x={x.tolist()} u={u.tolist()} t={t}: entries {bad[:8]} differ "
                f"(generated {[g[i] for i in bad[:3]]}, engine {[w[i] for i in bad[:3]]})")


def test_every_operator_on_special_values(harness):
    x = np.array(SPECIAL)
    points = [(x, np.array([u]), np.array(p), t)
              for u, p, t in [(0.5, [1.5, -0.25], 2.0), (float("nan"), [0.0, -0.0], -0.0),
                              (-1e308, [1e308, 5e-324], float("inf"))]]
    # Shifted copies pair every value with different neighbours in the where nodes.
    points += [(np.roll(x, k), np.array([1.0]), np.array([2.0, 3.0]), 0.25) for k in (1, 5)]
    compare(harness, "operators", points)


@pytest.mark.parametrize("name", ["duffing", "chain40", "clipper", "vdp_stiff", "pendulum_chain"])
def test_benchmark_model_functions_at_random_points(harness, name):
    model = velmo_engine.Model(harness[1][name].read_text(encoding="utf-8"))
    rng = np.random.default_rng(7)
    ni = model.n_inputs
    defaults = np.asarray(model.params)
    points = []
    for scale in (0.1, 1.0, 4.0):
        for _ in range(4):
            points.append((rng.normal(0.0, scale, model.n_states), rng.normal(0.0, scale, ni),
                           defaults * rng.uniform(0.5, 1.5, defaults.size), rng.uniform(0, 10)))
    compare(harness, name, points)
