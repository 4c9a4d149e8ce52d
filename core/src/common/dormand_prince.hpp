#pragma once
// The Dormand-Prince 5(4) tableau, shared by the adaptive stepper and the
// machine code of its whole attempts, which must use the same doubles.

namespace velmo::dormand_prince {

constexpr int kStages = 7;

// Nodes, stage weights and fifth-order weights of the published tableau, each
// fraction rounded to double on its own.
constexpr double kC[kStages] = {0.0, 1.0 / 5.0, 3.0 / 10.0, 4.0 / 5.0, 8.0 / 9.0, 1.0, 1.0};

constexpr double kA[kStages][kStages - 1] = {
    {},
    {1.0 / 5.0},
    {3.0 / 40.0, 9.0 / 40.0},
    {44.0 / 45.0, -56.0 / 15.0, 32.0 / 9.0},
    {19372.0 / 6561.0, -25360.0 / 2187.0, 64448.0 / 6561.0, -212.0 / 729.0},
    {9017.0 / 3168.0, -355.0 / 33.0, 46732.0 / 5247.0, 49.0 / 176.0, -5103.0 / 18656.0},
    {35.0 / 384.0, 0.0, 500.0 / 1113.0, 125.0 / 192.0, -2187.0 / 6784.0, 11.0 / 84.0},
};

constexpr double kB[kStages] = {35.0 / 384.0,     0.0,         500.0 / 1113.0, 125.0 / 192.0,
                                -2187.0 / 6784.0, 11.0 / 84.0, 0.0};

// b - bhat, taken in double from the two rounded weight sets (not from the
// exact fractions); written out so that no compiler folds it differently.
constexpr double kE[kStages] = {0.0012326388888888873, 0.0, -0.004252770290506136,
                                0.036979166666666674,  -0.05086379716981132,
                                0.04190476190476192,   -0.025};

}  // namespace velmo::dormand_prince
