#pragma once
// Random programs for the differential tests of the evaluators: every
// operator, repeated subtrees (so that merging and register reuse are
// exercised), constants and operands among the values that decide branches
// and rounding.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expr/program.hpp"

namespace velmo::testing {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN payloads and signs are not part of the contract (IEEE leaves them
// open); every other bit is.
inline bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline std::string show(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g (0x%016llx)", v,
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
    return buf;
}

inline const std::vector<PiecewiseTable> kTables = {
    {{-1, 0, 2}, {{0.5, 1, -1}, {0.25, -2, 0.75}}},
    {{0, 0.5, 1, 4, 9}, {{1, 0, 0}, {2, -1, 3}, {kNaN, 1, 1}, {-4, 0.125, -0.5}}},
};

// Values that decide branches and rounding: zeros of both signs, NaN,
// infinities, the extremes of the range, subnormals, knots, exact 2.
inline const double kSpecial[] = {0.0,     -0.0, kNaN, kInf, -kInf, 1e308, -1e308, 5e-324,
                                  -5e-324, 2.2250738585072014e-308, 2.0, -2.0, 1.0, -1.0,
                                  0.5,     4.0,  9.0,  1e-300, 710.0, -745.5, 0.1, 3.0};

struct RandomPrograms {
    std::mt19937_64 rng;
    std::uint64_t n_slots;
    std::vector<std::vector<Instruction>> pool;  // earlier subtrees, reused verbatim

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    void leaf(std::vector<Instruction>& out) {
        if (pick(10) < 6) {
            out.push_back(Instruction::ref(static_cast<std::uint64_t>(pick(static_cast<int>(n_slots)))));
        } else {
            out.push_back(Instruction::constant(kSpecial[pick(std::size(kSpecial))]));
        }
    }

    void tree(std::vector<Instruction>& out, int depth) {
        if (!pool.empty() && pick(10) < 3) {
            const auto& sub = pool[pick(static_cast<int>(pool.size()))];
            out.insert(out.end(), sub.begin(), sub.end());
            return;
        }
        if (depth == 0 || pick(10) < 2) {
            leaf(out);
            return;
        }
        const std::size_t begin = out.size();
        const auto op = static_cast<OpCode>(2 + pick(static_cast<int>(kOperatorCount) - 2));
        for (int i = 0; i < arity(op); ++i) tree(out, depth - 1);
        out.push_back(op == OpCode::Pw ? Instruction::pw(static_cast<std::uint64_t>(pick(2)))
                                       : Instruction::plain(op));
        if (pick(4) == 0) pool.emplace_back(out.begin() + static_cast<long>(begin), out.end());
    }

    Program program(int depth) {
        std::vector<Instruction> ins;
        tree(ins, depth);
        auto p = Program::from_parts(std::move(ins), kTables);
        EXPECT_TRUE(p.ok());
        return std::move(p).value();
    }
};


// Piecewise tables of every size the machine code searches inline (and
// past it, where it calls the C++ search), with repeated and infinite knots
// and NaN or infinite coefficients.
inline std::vector<PiecewiseTable> searched_tables() {
    std::vector<PiecewiseTable> tables;
    for (std::size_t segments : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 63, 64, 65, 100}) {
        PiecewiseTable t;
        for (std::size_t i = 0; i <= segments; ++i) t.knots.push_back(-3.0 + 0.4 * static_cast<double>(i));
        for (std::size_t i = 0; i < segments; ++i) {
            const double s = static_cast<double>(i);
            t.coefs.push_back({0.5 * s - 1.0, 1.0 / (s + 3.0), s * s - 7.0});
        }
        tables.push_back(std::move(t));
    }
    tables.push_back({{-kInf, -1, 0, 2, kInf}, {{1, 2, 3}, {-1, 0.5, 0.25}, {2, -2, 0}, {0, 1, kInf}}});
    tables.push_back({{0, 1, 1, 1, 2, 2, 5}, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6}}});
    tables.push_back({{-2, -1, 1, 3}, {{kNaN, 1, 0}, {0, kNaN, 1}, {1, 0, kNaN}}});
    tables.push_back({{-1, 1}, {{kInf, -kInf, 0}}});
    return tables;
}

// For each of `count` tables: the table alone on x (ref 0), with other
// values (refs 1 and 2) live across it, and nested in itself.
inline std::vector<std::vector<Instruction>> searches_of(std::size_t count) {
    using I = Instruction;
    std::vector<std::vector<Instruction>> programs;
    for (std::uint64_t k = 0; k < count; ++k) {
        programs.push_back({I::ref(0), I::pw(k)});
        programs.push_back({I::ref(1), I::ref(2), I::plain(OpCode::Mul), I::ref(0), I::pw(k),
                            I::plain(OpCode::Add), I::ref(1), I::plain(OpCode::Sub)});
        programs.push_back({I::ref(0), I::pw(k), I::pw(k)});
    }
    return programs;
}

// Every knot of the tables, the doubles on either side of it, the middle
// of every segment, a point beyond either end, and the special values.
inline std::vector<double> search_points(const std::vector<PiecewiseTable>& tables) {
    std::vector<double> xs = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1e308, -1e308, 5e-324, 1e-300};
    for (const PiecewiseTable& t : tables) {
        for (std::size_t i = 0; i < t.knots.size(); ++i) {
            const double k = t.knots[i];
            xs.insert(xs.end(), {k, std::nextafter(k, -kInf), std::nextafter(k, kInf)});
            if (i + 1 < t.knots.size()) xs.push_back(0.5 * k + 0.5 * t.knots[i + 1]);
        }
        xs.insert(xs.end(), {t.knots.front() - 1.0, t.knots.back() + 1.0});
    }
    return xs;
}

// Selections by a comparison of their own operands, where(gt(a, b), a, b)
// and where(gt(a, b), b, a), which machine code makes one max or min
// instruction: on states, on one state twice, nested (a running maximum),
// on a computed operand that dies there, and one whose comparison is also
// read on its own (which keeps it as a comparison and a selection).
inline std::vector<std::vector<Instruction>> comparisons_that_pick() {
    using I = Instruction;
    const I gt = I::plain(OpCode::Gt), where = I::plain(OpCode::Where);
    auto picks = [&](const std::vector<I>& a, const std::vector<I>& b, bool larger) {
        std::vector<I> p = a;
        p.insert(p.end(), b.begin(), b.end());
        p.push_back(gt);
        const std::vector<I>& first = larger ? a : b;
        const std::vector<I>& second = larger ? b : a;
        p.insert(p.end(), first.begin(), first.end());
        p.insert(p.end(), second.begin(), second.end());
        p.push_back(where);
        return p;
    };
    const std::vector<I> x0{I::ref(0)}, x1{I::ref(1)}, x2{I::ref(2)};
    const std::vector<I> sum{I::ref(0), I::ref(1), I::plain(OpCode::Add)};
    return {picks(x0, x1, true),
            picks(x1, x2, false),
            picks(x0, x0, true),
            picks(x2, picks(x0, x1, true), true),
            picks(sum, x2, false),
            picks(x2, x0, true),
            {I::ref(2), I::ref(0), gt}};
}

}  // namespace velmo::testing
