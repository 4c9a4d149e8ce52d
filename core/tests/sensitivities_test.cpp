// Sensitivities of trajectories against the closed-form derivatives of the
// discrete schemes, and the step's values against simulate's bits.

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend_choice.hpp"
#include "random_models.hpp"
#include "solver/sensitivities.hpp"

namespace velmo {
namespace {

Model load(const std::string& doc) {
    auto m = Model::from_json(doc, testing::load_options());
    if (!m.ok()) throw std::runtime_error(m.error().message);
    return std::move(m).value();
}

// dx/dt = -p x, with the output y = p x.
const std::string kDecay =
    R"({"n_states": 1, "n_inputs": 0, "n_params": 1, "param_values": [0.7],
        "rhs": [["mul", ["neg", ["ref", 1]], ["ref", 0]]],
        "energy": ["const", 0], "grad_H": [["const", 0]], "port_outputs": [], "port_values": [],
        "outputs": [["mul", ["ref", 1], ["ref", 0]]], "output_names": ["y"]})";

// dx0/dt = -p0 x0 + x1, dx1/dt = -p1 x1 + u: linear, with an input that moves
// the trajectory but not its derivative's form.
const std::string kLinear2 =
    R"({"n_states": 2, "n_inputs": 1, "n_params": 2, "param_values": [0.9, 0.4],
        "rhs": [["add", ["mul", ["neg", ["ref", 3]], ["ref", 0]], ["ref", 1]],
                ["add", ["mul", ["neg", ["ref", 4]], ["ref", 1]], ["ref", 2]]],
        "energy": ["const", 0], "grad_H": [["const", 0], ["const", 0]],
        "port_outputs": [], "port_values": [], "outputs": [], "output_names": []})";

const std::vector<double> kGrid{0.0, 0.1, 0.25, 0.3, 0.55, 0.8, 1.0, 1.5, 1.6};

::testing::AssertionResult close(double got, double want) {
    if (std::fabs(got - want) <= 1e-13 * std::max(1.0, std::fabs(want))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

using Mat = std::array<std::array<double, 2>, 2>;
Mat mul(const Mat& a, const Mat& b) {
    Mat c{};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j];
    return c;
}
Mat add(const Mat& a, const Mat& b, double s = 1.0) {
    Mat c{};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) c[i][j] = a[i][j] + s * b[i][j];
    return c;
}

// The one-step matrix of euler (I + hA) or rk4 (the Taylor polynomial of
// degree 4) of a linear system, and its derivative along dA.
std::pair<Mat, Mat> step_matrix(SolverMethod method, const Mat& a, const Mat& da, double h) {
    const Mat eye{{{1, 0}, {0, 1}}};
    Mat m = eye, dm{}, power = eye, dpower{};
    const int degree = method == SolverMethod::Euler ? 1 : 4;
    double factorial = 1.0;
    for (int k = 1; k <= degree; ++k) {
        // (hA)^k and its derivative k terms of the product rule.
        dpower = add(mul(dpower, a), mul(power, da));
        power = mul(power, a);
        factorial *= k;
        const double c = std::pow(h, k) / factorial;
        m = add(m, power, c);
        dm = add(dm, dpower, c);
    }
    return {m, dm};
}

// Decays dx_i/dt = -p x_i, i < n, of one parameter: from 32 states on the
// right-hand side is large enough for attempts taken stage by stage.
std::string decays(std::size_t n) {
    std::string rhs;
    for (std::size_t i = 0; i < n; ++i)
        rhs += std::string(i ? ", " : "") + R"(["mul", ["neg", ["ref", )" + std::to_string(n) + R"(]], ["ref", )" +
               std::to_string(i) + "]]";
    std::string grad;
    for (std::size_t i = 0; i < n; ++i) grad += std::string(i ? ", " : "") + R"(["const", 0])";
    return R"({"n_states": )" + std::to_string(n) + R"(, "n_inputs": 0, "n_params": 1, "param_values": [0.7], "rhs": [)" +
           rhs + R"(], "energy": ["const", 0], "grad_H": [)" + grad +
           R"(], "port_outputs": [], "port_values": [], "outputs": [], "output_names": []})";
}

TEST(Sensitivities, DecayMatchesTheDiscreteSchemesDerivative) {
    const double p = 0.7;
    // One state with the output p x (a whole step in one call), and forty
    // states (stage by stage).
    for (const std::string& doc : {kDecay, decays(40)}) {
        const Model m = load(doc);
        const std::size_t n = static_cast<std::size_t>(m.n_states()), d = n + 1;
        std::vector<double> x0(n);
        for (std::size_t i = 0; i < n; ++i) x0[i] = 1.3 - 0.1 * static_cast<double>(i);
        for (SolverMethod method : {SolverMethod::Euler, SolverMethod::Rk4}) {
            auto r = simulate_sensitivities(m, x0, kGrid, {}, method, {}, SensitivityWrt::Both);
            ASSERT_TRUE(r.ok()) << r.error().text();
            ASSERT_EQ(d, r->directions);
            auto plain = simulate(m, x0, kGrid, {}, method, {});
            ASSERT_TRUE(plain.ok());
            ASSERT_EQ(0, std::memcmp(plain->x.data(), r->sim.x.data(), plain->x.size() * sizeof(double)));
            std::vector<double> dp(n, 0.0), dx0(n, 1.0);
            for (std::size_t k = 0; k < kGrid.size(); ++k) {
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t at = (k * n + i) * d;
                    EXPECT_TRUE(close(r->dx[at], dp[i])) << "d/dp of " << i << " at point " << k;
                    EXPECT_TRUE(close(r->dx[at + 1 + i], dx0[i])) << "d/dx0 of " << i << " at point " << k;
                }
                if (n == 1) {
                    // y = p x: dy/dp = x + p dx/dp.
                    EXPECT_TRUE(close(r->doutputs[k * 2 + 0], r->sim.x[k] + p * dp[0])) << k;
                    EXPECT_TRUE(close(r->doutputs[k * 2 + 1], p * dx0[0])) << k;
                }
                if (k + 1 == kGrid.size()) break;
                const double h = kGrid[k + 1] - kGrid[k];
                const auto [g, dg] = step_matrix(method, Mat{{{-p, 0}, {0, 0}}}, Mat{{{-1, 0}, {0, 0}}}, h);
                for (std::size_t i = 0; i < n; ++i) {
                    dp[i] = g[0][0] * dp[i] + dg[0][0] * r->sim.x[k * n + i];
                    dx0[i] = g[0][0] * dx0[i];
                }
            }
        }
    }
}

using Vec = std::array<double, 2>;

// x' = A x + (0, u), and its derivative along dA with dx the state's.
Vec rhs(const Mat& a, const Vec& x, double u) {
    return {a[0][0] * x[0] + a[0][1] * x[1], a[1][0] * x[0] + a[1][1] * x[1] + u};
}
Vec drhs(const Mat& a, const Mat& da, const Vec& x, const Vec& dx) {
    const Vec p = rhs(da, x, 0.0), q = rhs(a, dx, 0.0);
    return {p[0] + q[0], p[1] + q[1]};
}
Vec axpy(const Vec& x, double h, const Vec& k) { return {x[0] + h * k[0], x[1] + h * k[1]}; }

// The derivative of one euler or rk4 step of the linear system, written out
// stage by stage: u1, u2 the inputs at the start and the middle (those at the
// end do not reach the derivative).
Vec step_derivative(SolverMethod method, const Mat& a, const Mat& da, const Vec& x, const Vec& dx,
                    double h, double u1, double u2) {
    if (method == SolverMethod::Euler) return axpy(dx, h, drhs(a, da, x, dx));
    const Vec k1 = rhs(a, x, u1), dk1 = drhs(a, da, x, dx);
    const Vec y2 = axpy(x, h / 2, k1), dy2 = axpy(dx, h / 2, dk1);
    const Vec k2 = rhs(a, y2, u2), dk2 = drhs(a, da, y2, dy2);
    const Vec y3 = axpy(x, h / 2, k2), dy3 = axpy(dx, h / 2, dk2);
    const Vec k3 = rhs(a, y3, u2), dk3 = drhs(a, da, y3, dy3);
    const Vec y4 = axpy(x, h, k3), dy4 = axpy(dx, h, dk3);
    const Vec dk4 = drhs(a, da, y4, dy4);
    Vec out = dx;
    for (int i = 0; i < 2; ++i) out[i] += h / 6 * (dk1[i] + 2 * dk2[i] + 2 * dk3[i] + dk4[i]);
    return out;
}

TEST(Sensitivities, TwoStateLinearSystemMatchesTheDiscreteSchemesDerivative) {
    const Model m = load(kLinear2);
    const double p0 = 0.9, p1 = 0.4;
    const Mat a{{{-p0, 1}, {0, -p1}}};
    const Mat da[2] = {Mat{{{-1, 0}, {0, 0}}}, Mat{{{0, 0}, {0, -1}}}};
    std::vector<double> u;
    for (std::size_t k = 0; k < kGrid.size(); ++k) u.push_back(std::sin(3.0 * kGrid[k]));
    for (SolverMethod method : {SolverMethod::Euler, SolverMethod::Rk4}) {
        for (InputInterp interp : {InputInterp::Hold, InputInterp::Linear}) {
            const InputSeries inputs{std::span<const double>(u), interp};
            auto r = simulate_sensitivities(m, std::vector<double>{0.5, -1.0}, kGrid, inputs, method, {},
                                            SensitivityWrt::Params);
            ASSERT_TRUE(r.ok()) << r.error().text();
            auto plain = simulate(m, std::vector<double>{0.5, -1.0}, kGrid, inputs, method, {});
            ASSERT_TRUE(plain.ok());
            ASSERT_EQ(0, std::memcmp(plain->x.data(), r->sim.x.data(), plain->x.size() * sizeof(double)));
            Vec s[2] = {{0, 0}, {0, 0}};  // the derivative along each parameter
            for (std::size_t k = 0; k < kGrid.size(); ++k) {
                for (int i = 0; i < 2; ++i)
                    for (int j = 0; j < 2; ++j)
                        EXPECT_TRUE(close(r->dx[k * 4 + i * 2 + j], s[j][i]))
                            << static_cast<int>(method) << " point " << k << " entry " << i << j;
                if (k + 1 == kGrid.size()) break;
                const double h = kGrid[k + 1] - kGrid[k];
                const double lin = interp == InputInterp::Linear ? 1.0 : 0.0;
                const double u1 = u[k], u2 = u[k] + lin * 0.5 * (u[k + 1] - u[k]);
                const Vec x{r->sim.x[k * 2], r->sim.x[k * 2 + 1]};
                for (int j = 0; j < 2; ++j) s[j] = step_derivative(method, a, da[j], x, s[j], h, u1, u2);
            }
        }
    }
}

TEST(Sensitivities, TheTangentStepGivesTheStepsOwnBits) {
    const Model m = load(kLinear2);
    const SlotLayout layout{2, 1, 2};
    const Direction dirs[] = {{true, 0, {}}, {true, 1, {}}};
    for (SolverMethod method : {SolverMethod::Euler, SolverMethod::Rk4}) {
        const CompiledGroup code(explicit_tangent_step_graph(method, m.code().rhs.graph(), layout, dirs),
                                 testing::load_options().backend);
        const std::vector<double> u{0.3};
        const std::vector<double> t{0.0, 0.125};
        auto plain = simulate(m, std::vector<double>{0.5, -1.0}, t,
                              InputSeries{std::span<const double>(std::vector<double>{0.3, 0.3}), InputInterp::Hold},
                              method, {});
        ASSERT_TRUE(plain.ok());
        std::vector<double> x{0.5, -1.0, 0, 0, 0, 0}, su(method == SolverMethod::Euler ? 2 : 4, 0.3), out(6),
            scratch(code.scratch_len());
        su.back() = 0.125;
        code.run(EvalArgs{x.data(), su.data(), m.param_values().data(), 0.0}, out.data(), scratch.data());
        EXPECT_EQ(plain->x[2], out[0]);
        EXPECT_EQ(plain->x[3], out[1]);
    }
}

TEST(Sensitivities, AdaptiveDecayDifferentiatesEveryAcceptedAttemptWithItsStepHeld) {
    const double p = 0.7;
    // One state (a whole attempt in one call) and forty (stage by stage).
    for (std::size_t n : {1, 40}) {
        const Model m = load(decays(n));
        ASSERT_EQ(n > 1, m.code().rhs.graph().nodes().size() > 64);
        std::vector<double> x0(n);
        for (std::size_t i = 0; i < n; ++i) x0[i] = 1.3 - 0.1 * static_cast<double>(i);
        SolverOptions options;
        options.rtol = 1e-12;
        options.atol = 1e-14;
        std::vector<double> attempts;
        options.accepted_attempts = &attempts;
        auto plain = simulate(m, x0, kGrid, {}, SolverMethod::Rk45, options);
        ASSERT_TRUE(plain.ok());
        options.accepted_attempts = nullptr;
        auto r = simulate_sensitivities(m, x0, kGrid, {}, SolverMethod::Rk45, options, SensitivityWrt::Both);
        ASSERT_TRUE(r.ok()) << r.error().text();
        ASSERT_EQ(0, std::memcmp(plain->x.data(), r->sim.x.data(), plain->x.size() * sizeof(double)));
        const std::size_t record = 4 + n, d = 1 + n;
        ASSERT_GT(attempts.size() / record, kGrid.size());  // substeps inside the intervals
        // The fifth-order solution of Dormand-Prince multiplies x by
        // R(z) = 1 + z + z^2/2 + z^3/6 + z^4/24 + z^5/120 + z^6/600, z = -p h.
        std::vector<double> dp(n, 0.0), dx0(n, 1.0);
        std::size_t next = 0;
        for (std::size_t k = 0; k < kGrid.size(); ++k) {
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_TRUE(close(r->dx[(k * n + i) * d + 0], dp[i])) << "d/dp of " << i << " at point " << k;
                EXPECT_TRUE(close(r->dx[(k * n + i) * d + 1 + i], dx0[i])) << "d/dx0 of " << i << " at point " << k;
            }
            while (next < attempts.size() && attempts[next] == kGrid[k]) {
                const double h = attempts[next + 3], z = -p * h;
                const double g = 1 + z + z * z / 2 + z * z * z / 6 + z * z * z * z / 24 + std::pow(z, 5) / 120 +
                                 std::pow(z, 6) / 600;
                const double dg = 1 + z + z * z / 2 + z * z * z / 6 + z * z * z * z / 24 + std::pow(z, 5) / 100;
                for (std::size_t i = 0; i < n; ++i) {
                    dp[i] = g * dp[i] - h * dg * attempts[next + 4 + i];
                    dx0[i] = g * dx0[i];
                }
                next += record;
            }
        }
    }
}

TEST(Sensitivities, MidpointDecayFollowsTheImplicitFunctionTheoremAtTheConvergedIterate) {
    // x' = x + h f(xm), xm = (x + x')/2, f = -p xm: differentiating the
    // equation itself gives (1 + p h/2) S' = (1 - p h/2) S - h xm.
    const Model m = load(kDecay);
    const double p = 0.7, x0 = 1.3;
    auto r = simulate_sensitivities(m, std::vector<double>{x0}, kGrid, {}, SolverMethod::Midpoint, {},
                                    SensitivityWrt::Both);
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto plain = simulate(m, std::vector<double>{x0}, kGrid, {}, SolverMethod::Midpoint, {});
    ASSERT_TRUE(plain.ok());
    ASSERT_EQ(0, std::memcmp(plain->x.data(), r->sim.x.data(), plain->x.size() * sizeof(double)));
    double dp = 0.0, dx0 = 1.0;
    for (std::size_t k = 0; k < kGrid.size(); ++k) {
        EXPECT_TRUE(close(r->dx[k * 2 + 0], dp)) << "d/dp at point " << k;
        EXPECT_TRUE(close(r->dx[k * 2 + 1], dx0)) << "d/dx0 at point " << k;
        if (k + 1 == kGrid.size()) break;
        const double h = kGrid[k + 1] - kGrid[k];
        const double xm = (r->sim.x[k] + r->sim.x[k + 1]) * 0.5;
        dp = ((1 - p * h / 2) * dp - h * xm) / (1 + p * h / 2);
        dx0 = (1 - p * h / 2) * dx0 / (1 + p * h / 2);
    }
}

// ---- random models

struct Trajectory {
    std::vector<double> x, outputs;
};

std::optional<Trajectory> trajectory(const Model& m, std::span<const double> x0, std::span<const double> t,
                                     const InputSeries& inputs, SolverMethod method, const SolverOptions& options) {
    auto r = simulate(m, x0, t, inputs, method, options);
    if (!r.ok()) return std::nullopt;
    return Trajectory{std::vector<double>(r->x.begin(), r->x.end()),
                      std::vector<double>(r->outputs.begin(), r->outputs.end())};
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    // An empty vector may have no storage at all, which memcmp must not see.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Random models with every operator, wrt parameters and initial state at
// once: the trajectory is simulate's to the bit, a failure is simulate's
// failure, and for the fixed-step methods every derivative of a state or an
// output agrees with central differences of the engine's own trajectories to
// 6 digits wherever those show the trajectory smooth in that direction (two
// step sizes agree, and so do the one-sided quotients).
TEST(Sensitivities, RandomModelsAgreeWithCentralDifferencesOfTheEnginesTrajectories) {
    struct Shape {
        std::size_t n_states, n_inputs, n_params;
        bool jacobian;
    };
    const std::vector<double> t{0.0, 0.02, 0.04, 0.07, 0.1, 0.12, 0.15, 0.16, 0.2, 0.25, 0.3};
    std::vector<double> rows;
    for (std::size_t k = 0; k < t.size(); ++k) rows.push_back(std::sin(5.0 * t[k]));
    int compared = 0, runs = 0;
    for (const Shape shape : {Shape{1, 1, 1, false}, Shape{2, 1, 2, false}, Shape{3, 0, 2, true}}) {
        for (std::uint64_t seed = 0; seed < 40; ++seed) {
            testing::ModelWriter w{std::mt19937_64(seed * 104729 + shape.n_states), shape.n_states,
                                   shape.n_inputs, shape.n_params, {}};
            const std::string doc = w.document(shape.jacobian);
            const Model m = load(doc);
            InputSeries inputs{std::nullopt, InputInterp::Linear};
            if (shape.n_inputs > 0) inputs.rows = std::span<const double>(rows);
            const std::size_t n = shape.n_states, d = shape.n_params + n;
            std::vector<double> x0(n);
            for (std::size_t i = 0; i < n; ++i) x0[i] = 0.3 + 0.2 * static_cast<double>(i);
            SolverOptions options;
            options.max_substeps = 2000;  // random models may need endless substeps
            options.newton_tol = 1e-14;   // so that differences of midpoint runs see the equation's solution
            for (SolverMethod method : {SolverMethod::Euler, SolverMethod::Rk4, SolverMethod::Rk45,
                                        SolverMethod::Midpoint}) {
                const std::string label = std::string(solver_method_name(method)) + "\n" + doc;
                auto plain = simulate(m, x0, t, inputs, method, options);
                auto r = simulate_sensitivities(m, x0, t, inputs, method, options, SensitivityWrt::Both);
                ASSERT_EQ(plain.ok(), r.ok()) << label;
                if (!plain.ok()) {
                    EXPECT_EQ(plain.error().display(), r.error().display()) << label;
                    continue;
                }
                ++runs;
                ASSERT_TRUE(same_bits(plain->x, r->sim.x)) << label;
                ASSERT_TRUE(same_bits(plain->outputs, r->sim.outputs)) << label;
                ASSERT_TRUE(same_bits(plain->u, r->sim.u)) << label;
                ASSERT_TRUE(same_bits(plain->energy, r->sim.energy)) << label;
                ASSERT_TRUE(same_bits(plain->supplied_power, r->sim.supplied_power)) << label;
                ASSERT_EQ(plain->t.size(), r->sim.t.size());
                const SimStats& a = plain->stats;
                const SimStats& b = r->sim.stats;
                ASSERT_EQ(std::vector<std::uint64_t>({a.steps, a.rhs_evals, a.newton_iterations, a.jacobian_evals,
                                                      a.rejected_steps}),
                          std::vector<std::uint64_t>({b.steps, b.rhs_evals, b.newton_iterations, b.jacobian_evals,
                                                      b.rejected_steps}))
                    << label;
                // rk45's step sequence moves with the parameters: its derivative
                // holds the steps, which differences cannot.
                if (method == SolverMethod::Rk45) continue;
                // Differences cannot see a derivative that rounding hides (x + 1e300
                // is 1e300 for every nearby x); the exact one is still there.
                if (doc.find("e+300") != std::string::npos || doc.find("e-300") != std::string::npos) continue;
                const std::size_t n_out = plain->outputs.size() / t.size();
                for (std::size_t j = 0; j < d; ++j) {
                    // The trajectory with direction j (parameter j, then initial
                    // state j - n_params) moved by `step`, relative.
                    auto moved = [&](double step) {
                        std::vector<double> p(m.param_values()), x = x0;
                        double& v = j < shape.n_params ? p[j] : x[j - shape.n_params];
                        v += step * std::max(1.0, std::fabs(v));
                        return trajectory(m.with_param_values(p), x, t, inputs, method, options);
                    };
                    auto flat = [](const Trajectory& a) {
                        std::vector<double> v(a.x);
                        v.insert(v.end(), a.outputs.begin(), a.outputs.end());
                        return v;
                    };
                    const auto up1 = moved(1e-5), down1 = moved(-1e-5), up2 = moved(2.5e-6), down2 = moved(-2.5e-6);
                    if (!up1 || !down1 || !up2 || !down2) continue;
                    const std::vector<double> a1 = flat(*up1), b1 = flat(*down1), a2 = flat(*up2), b2 = flat(*down2),
                                              c = flat(*trajectory(m, x0, t, inputs, method, options));
                    const double base = j < shape.n_params ? m.param_values()[j] : x0[j - shape.n_params];
                    const double h = std::max(1.0, std::fabs(base));
                    for (std::size_t e = 0; e < c.size(); ++e) {
                        const double q1 = (a1[e] - b1[e]) / (2e-5 * h), want = (a2[e] - b2[e]) / (5e-6 * h);
                        const double forward = (a1[e] - c[e]) / (1e-5 * h), backward = (c[e] - b1[e]) / (1e-5 * h);
                        const double scale = 1.0 + std::fabs(want);
                        // Smooth here: two step sizes agree, and so do both sides
                        // (a kink at the point itself gives the same average at any step).
                        if (!std::isfinite(q1) || !std::isfinite(want) || !std::isfinite(forward) ||
                            !std::isfinite(backward) || std::fabs(q1 - want) > 1e-7 * scale ||
                            std::fabs(forward - backward) > 1e-3 * scale) {
                            continue;
                        }
                        const std::size_t states = t.size() * n;
                        const double got = e < states ? r->dx[e * d + j] : r->doutputs[(e - states) * d + j];
                        ++compared;
                        ASSERT_NEAR(want, got, 1e-6 * scale)
                            << label << "\ndirection " << j << (e < states ? " state entry " : " output entry ")
                            << (e < states ? e : e - states) << " of " << (e < states ? n : n_out) << " per point";
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 150);
    EXPECT_GT(compared, 5000);  // the comparison is not vacuous
}

// A run that fails gives simulate's error, whichever way the call makes its
// run: a state that overflows, a non-finite initial state, an rk45 attempt
// limit, a non-finite error estimate.
TEST(Sensitivities, FailedRunsGiveSimulatesErrors) {
    // dx/dt = p x^2 blows up at t = 1 / (p x0).
    const std::string blowup =
        R"({"n_states": 1, "n_inputs": 0, "n_params": 1, "param_values": [1.0],
            "rhs": [["mul", ["ref", 1], ["mul", ["ref", 0], ["ref", 0]]]],
            "energy": ["const", 0], "grad_H": [["const", 0]], "port_outputs": [], "port_values": [],
            "outputs": [["ref", 0]], "output_names": ["y"]})";
    const Model m = load(blowup);
    std::vector<double> t;
    for (int k = 0; k <= 100; ++k) t.push_back(0.1 * k);
    struct Case {
        double x0;
        std::uint64_t max_substeps;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case c : {Case{1.0, 1000000}, Case{nan, 1000000}, Case{1.0, 3}, Case{1e300, 1000000}}) {
        for (SolverMethod method : {SolverMethod::Euler, SolverMethod::Rk4, SolverMethod::Rk45, SolverMethod::Midpoint}) {
            SolverOptions options;
            options.max_substeps = c.max_substeps;
            const std::vector<double> x0{c.x0};
            auto plain = simulate(m, x0, t, {}, method, options);
            auto r = simulate_sensitivities(m, x0, t, {}, method, options, SensitivityWrt::Both);
            const std::string label = std::string(solver_method_name(method)) + " from " + std::to_string(c.x0) +
                                      ", at most " + std::to_string(c.max_substeps) + " substeps";
            ASSERT_FALSE(plain.ok()) << label;
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(plain.error().display(), r.error().display()) << label;
        }
    }
}

// The traced and compiled code is kept with the model's code after the first
// call: later calls, with other directions or other parameter values, from
// copies and from other threads, must get what a fresh model gives.
TEST(Sensitivities, KeptCodeGivesWhatAFreshModelGives) {
    // As many parameters as states, so that wrt "params" and "x0" have as many directions.
    const std::vector<double> x0{0.5, -1.0};
    const std::vector<double> u(kGrid.size(), 0.25);
    const InputSeries inputs{std::span<const double>(u), InputInterp::Linear};
    const std::vector<double> other{1.7, 0.2};
    auto fresh = [&](SolverMethod method, SensitivityWrt wrt, bool other_params) {
        Model m = load(kLinear2);
        if (other_params) m.set_param_values(other);
        auto r = simulate_sensitivities(m, x0, kGrid, inputs, method, {}, wrt);
        EXPECT_TRUE(r.ok());
        return r->dx;
    };
    const SensitivityWrt all[] = {SensitivityWrt::Both, SensitivityWrt::InitialState, SensitivityWrt::Params};
    for (SolverMethod method : {SolverMethod::Euler, SolverMethod::Rk4, SolverMethod::Rk45, SolverMethod::Midpoint}) {
        const Model m = load(kLinear2);
        for (int round = 0; round < 2; ++round) {
            for (SensitivityWrt wrt : all) {
                for (bool other_params : {false, true}) {
                    const Model run = other_params ? m.with_param_values(other) : m;
                    auto r = simulate_sensitivities(run, x0, kGrid, inputs, method, {}, wrt);
                    ASSERT_TRUE(r.ok());
                    EXPECT_TRUE(same_bits(r->dx, fresh(method, wrt, other_params)))
                        << solver_method_name(method) << " wrt " << static_cast<int>(wrt) << " round " << round;
                }
            }
        }
        // Two threads asking for the code at once, on a model that has none yet.
        const Model cold = load(kLinear2);
        ResultVector a, b;
        std::thread other_thread([&] {
            a = simulate_sensitivities(cold, x0, kGrid, inputs, method, {}, SensitivityWrt::Both)->dx;
        });
        b = simulate_sensitivities(cold, x0, kGrid, inputs, method, {}, SensitivityWrt::Both)->dx;
        other_thread.join();
        const ResultVector want = fresh(method, SensitivityWrt::Both, false);
        EXPECT_TRUE(same_bits(a, want));
        EXPECT_TRUE(same_bits(b, want));
    }
}

}  // namespace
}  // namespace velmo
