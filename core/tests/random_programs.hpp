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

}  // namespace velmo::testing
