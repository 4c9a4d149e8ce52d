#pragma once
// W runs' values side by side, one lane per run: the scalar type of the
// generic steps and of the graph interpreter when a batch runs in lockstep.
// Each lane computes exactly what the scalar code computes for its run:
// + - * / and sqrt are exactly rounded per lane, comparisons give a mask
// that only select consumes (scalar.hpp's rule), and the C library's
// functions are called once per lane with that lane's values.
//
// Arrays of lanes are slot-major, lane-minor: slot k of lane l is at
// [k * W + l], so that Lanes<W>::load(a + k * W) reads slot k of every run.
//
// The vectors are GCC's vector extension (clang has it too); without a
// target option the compiler splits a 4-lane operation into two SSE2 ones,
// which gives the same bits.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmo {

template <int W>
struct Lanes;

namespace detail {
// The vector types, spelled per width: GCC drops a vector_size that depends
// on a template parameter.
template <int W>
struct LaneVectors;
template <>
struct LaneVectors<2> {
    typedef double Values __attribute__((vector_size(16)));
    typedef std::int64_t Bits __attribute__((vector_size(16)));
};
template <>
struct LaneVectors<4> {
    typedef double Values __attribute__((vector_size(32)));
    typedef std::int64_t Bits __attribute__((vector_size(32)));
};
}  // namespace detail

// Per lane all ones (true) or all zeros (false).
template <int W>
struct LaneMask {
    static_assert(W == 2 || W == 4, "two or four lanes");
    using Bits = typename detail::LaneVectors<W>::Bits;
    Bits bits;

    bool operator[](int lane) const { return bits[lane] != 0; }
    bool any() const {
        for (int l = 0; l < W; ++l)
            if (bits[l] != 0) return true;
        return false;
    }
    bool all() const {
        for (int l = 0; l < W; ++l)
            if (bits[l] == 0) return false;
        return true;
    }

    friend LaneMask operator&(LaneMask a, LaneMask b) { return {a.bits & b.bits}; }
    friend LaneMask operator|(LaneMask a, LaneMask b) { return {a.bits | b.bits}; }
    friend LaneMask operator!(LaneMask a) { return {~a.bits}; }
    friend LaneMask both(LaneMask a, LaneMask b) { return a & b; }
    friend bool any_lane(LaneMask a) { return a.any(); }
    friend bool all_lanes(LaneMask a) { return a.all(); }

    // Per lane c ? a : b, by the bits: the chosen value is never computed on.
    friend Lanes<W> select(LaneMask c, Lanes<W> a, Lanes<W> b) {
        using V = typename Lanes<W>::Vec;
        return Lanes<W>((V)((c.bits & (Bits)a.v) | (~c.bits & (Bits)b.v)));
    }
};

template <int W>
struct Lanes {
    static_assert(W == 2 || W == 4, "two or four lanes");
    static constexpr int width = W;
    using Vec = typename detail::LaneVectors<W>::Values;
    using Mask = LaneMask<W>;
    Vec v;

    Lanes() = default;
    // The same value in every lane, bit for bit (NaN payloads included).
    Lanes(double x) {  // NOLINT: implicit, like a double constant in scalar code
        for (int l = 0; l < W; ++l) v[l] = x;
    }
    explicit Lanes(Vec x) : v(x) {}

    // A comparison of four lanes as two of two where the target has no
    // four-lane registers: a four-lane comparison is otherwise made lane by
    // lane, through memory. With AVX it is one instruction, and the halves
    // would be put together through the stack, which a 32-byte load of the
    // mask then waits for (at every grid point of a lockstep run).
    template <class Cmp>
    static Mask compare(Lanes a, Lanes b, Cmp cmp) {
#if defined(__AVX__)
        constexpr bool halves = false;
#else
        constexpr bool halves = W == 4;
#endif
        if constexpr (halves) {
            using Half = typename detail::LaneVectors<2>::Values;
            using HalfBits = typename detail::LaneVectors<2>::Bits;
            const Half alo = __builtin_shufflevector(a.v, a.v, 0, 1);
            const Half ahi = __builtin_shufflevector(a.v, a.v, 2, 3);
            const Half blo = __builtin_shufflevector(b.v, b.v, 0, 1);
            const Half bhi = __builtin_shufflevector(b.v, b.v, 2, 3);
            const HalfBits lo = (HalfBits)cmp(alo, blo);
            const HalfBits hi = (HalfBits)cmp(ahi, bhi);
            // Put together in halves: a shuffle goes through eight-byte
            // pieces, which a later load of a half has to wait for.
            Mask m;
            std::memcpy(&m.bits, &lo, sizeof lo);
            std::memcpy(reinterpret_cast<char*>(&m.bits) + sizeof lo, &hi, sizeof hi);
            return m;
        } else {
            return {(typename Mask::Bits)cmp(a.v, b.v)};
        }
    }

    // W consecutive doubles: one slot of every lane.
    static Lanes load(const double* p) {
        Lanes r;
        std::memcpy(&r.v, p, sizeof r.v);
        return r;
    }
    void store(double* p) const { std::memcpy(p, &v, sizeof v); }

    // The bits of each lane, for tests that need no comparison: an integer
    // OR of them stays in registers, where a mask of halves would not.
    typename Mask::Bits bits() const { return (typename Mask::Bits)v; }

    // Slots k .. k + W - 1 (s[j] holds slot k + j of every lane) become the
    // lanes' runs of W consecutive slots (s[l] holds lane l's), by moves only.
    static void transpose(Lanes* s) {
        if constexpr (W == 4) {
            const Vec t0 = __builtin_shufflevector(s[0].v, s[1].v, 0, 4, 2, 6);
            const Vec t1 = __builtin_shufflevector(s[0].v, s[1].v, 1, 5, 3, 7);
            const Vec t2 = __builtin_shufflevector(s[2].v, s[3].v, 0, 4, 2, 6);
            const Vec t3 = __builtin_shufflevector(s[2].v, s[3].v, 1, 5, 3, 7);
            s[0].v = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
            s[1].v = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
            s[2].v = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
            s[3].v = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
        } else {
            const Vec t0 = __builtin_shufflevector(s[0].v, s[1].v, 0, 2);
            const Vec t1 = __builtin_shufflevector(s[0].v, s[1].v, 1, 3);
            s[0].v = t0;
            s[1].v = t1;
        }
    }

    double operator[](int lane) const { return v[lane]; }
    void set(int lane, double x) { v[lane] = x; }

    friend Lanes operator+(Lanes a, Lanes b) { return Lanes(a.v + b.v); }
    friend Lanes operator-(Lanes a, Lanes b) { return Lanes(a.v - b.v); }
    friend Lanes operator*(Lanes a, Lanes b) { return Lanes(a.v * b.v); }
    friend Lanes operator/(Lanes a, Lanes b) { return Lanes(a.v / b.v); }
    // Flips the sign bit, as scalar negation does (NaN included).
    friend Lanes operator-(Lanes a) { return Lanes(-a.v); }
    Lanes& operator+=(Lanes b) { return *this = *this + b; }
    Lanes& operator-=(Lanes b) { return *this = *this - b; }
    Lanes& operator*=(Lanes b) { return *this = *this * b; }
    Lanes& operator/=(Lanes b) { return *this = *this / b; }

    // The comparisons of C on doubles, per lane: ordered except !=, which
    // is true for a NaN operand.
    friend Mask operator<(Lanes a, Lanes b) {
        return compare(a, b, [](auto x, auto y) { return x < y; });
    }
    friend Mask operator<=(Lanes a, Lanes b) {
        return compare(a, b, [](auto x, auto y) { return x <= y; });
    }
    friend Mask operator>(Lanes a, Lanes b) {
        return compare(a, b, [](auto x, auto y) { return x > y; });
    }
    friend Mask operator>=(Lanes a, Lanes b) {
        return compare(a, b, [](auto x, auto y) { return x >= y; });
    }
    friend Mask operator==(Lanes a, Lanes b) {
        return compare(a, b, [](auto x, auto y) { return x == y; });
    }
    friend Mask operator!=(Lanes a, Lanes b) {
        return compare(a, b, [](auto x, auto y) { return x != y; });
    }

    // scalar.hpp's functions, per lane.
    friend Lanes abs_of(Lanes x) {
        const auto sign = (typename Mask::Bits)Lanes(-0.0).v;
        return Lanes((Vec)((typename Mask::Bits)x.v & ~sign));
    }
    friend Mask greater(Lanes a, Lanes b) { return a > b; }
    friend Mask is_nan(Lanes x) { return x != x; }
    friend Mask differs(Lanes a, Lanes b) { return a != b; }
    friend Mask nonzero(Lanes x) { return x != Lanes(0.0); }

    // Any function of doubles, called once per lane in lane order.
    template <class F>
    friend Lanes per_lane(F f, Lanes a) {
        Lanes r;
        for (int l = 0; l < W; ++l) r.v[l] = f(a.v[l]);
        return r;
    }
    template <class F>
    friend Lanes per_lane(F f, Lanes a, Lanes b) {
        Lanes r;
        for (int l = 0; l < W; ++l) r.v[l] = f(a.v[l], b.v[l]);
        return r;
    }
    template <class F>
    friend Lanes per_lane(F f, Lanes a, Lanes b, Lanes c) {
        Lanes r;
        for (int l = 0; l < W; ++l) r.v[l] = f(a.v[l], b.v[l], c.v[l]);
        return r;
    }

    // The C library's functions per lane (found by argument-dependent
    // lookup, so that they hide nothing of the same names).
    friend Lanes sqrt(Lanes x) {
        return per_lane([](double a) { return std::sqrt(a); }, x);
    }
    friend Lanes exp(Lanes x) {
        return per_lane([](double a) { return std::exp(a); }, x);
    }
    friend Lanes log(Lanes x) {
        return per_lane([](double a) { return std::log(a); }, x);
    }
    friend Lanes sin(Lanes x) {
        return per_lane([](double a) { return std::sin(a); }, x);
    }
    friend Lanes cos(Lanes x) {
        return per_lane([](double a) { return std::cos(a); }, x);
    }
    friend Lanes tanh(Lanes x) {
        return per_lane([](double a) { return std::tanh(a); }, x);
    }
    friend Lanes pow(Lanes x, Lanes y) {
        return per_lane([](double a, double b) { return std::pow(a, b); }, x, y);
    }
};

// Whether S holds several lanes (and how many), for code generic over S.
template <class S>
inline constexpr int kLanesOf = 1;
template <int W>
inline constexpr int kLanesOf<Lanes<W>> = W;

}  // namespace velmo
