// The x86-64 code generator: one function per graph, SSE2 scalar arithmetic
// on the same operands in the same order as the graph interpreter, and the
// very same C library functions, called by address.
//
// The same generator writes lane code (several runs at once, see
// Graph::eval_lanes): each value a vector of W doubles, W = 2 in xmm
// registers (SSE2), W = 4 in ymm registers (AVX). Arithmetic, masks and
// selections are the packed forms of the scalar instructions, which give
// each lane the scalar bits; a function call becomes one call per lane.
// Only the instruction forms below depend on the width; the allocation,
// liveness and calling convention are written once.
//
// Register allocation is a single forward pass over the nodes (they are in
// dependency order): a value lives in an xmm register from its definition or
// first load until its last use. When the sixteen registers run out, the
// value whose next use is furthest away goes to its scratch slot (or is
// simply dropped when it can be reloaded: a constant or an argument). A call
// first stores each value that is still needed and has no other home: every
// xmm register is caller-saved in the System V ABI, and in the Windows one
// the six that carry arguments are.
//
// The calling convention is the platform's, chosen at compile time: System V
// on Linux, the Windows x64 convention on Windows.

#include "expr/native/native_code.hpp"

#include <utility>

#if defined(VELMO_HAVE_XBYAK) && defined(__x86_64__)
#define VELMO_NATIVE 1
#endif

#ifdef VELMO_NATIVE
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <math.h>
#include <new>
#include <unordered_map>
#include <vector>

#include <cpuid.h>
#include <xbyak/xbyak.h>

#include "expr/operators.hpp"
#include "expr/piecewise.hpp"
#endif

namespace velmo {

NativeCode::NativeCode(CodeBlock block, std::vector<std::uintptr_t> entries)
    : block_(std::move(block)), entries_(std::move(entries)) {}

#ifndef VELMO_NATIVE

bool NativeCode::available() { return false; }
bool NativeCode::has_avx2() { return false; }
std::unique_ptr<NativeCode> NativeCode::compile(std::span<const Graph* const>, int) { return nullptr; }

#else

bool NativeCode::available() { return true; }

// CPUID says what the processor has; XGETBV whether the system saves the
// ymm registers across context switches, without which AVX is unusable.
bool NativeCode::has_avx2() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool osxsave = (c >> 27 & 1u) != 0, avx = (c >> 28 & 1u) != 0;
    if (!osxsave || !avx) return false;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0x6u) != 0x6u) return false;  // xmm and ymm state
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b >> 5 & 1u) != 0;
}

namespace {

constexpr int kFree = -1;
constexpr int kTemp = -2;  // holds a value of the node being emitted
constexpr std::uint32_t kNever = 0xffffffffu;
// Displacements are signed 32-bit: 2^28 doubles (of every lane) is far
// beyond any model.
constexpr std::uint64_t kMaxDoubles = std::uint64_t{1} << 28;

#ifdef _WIN32
constexpr bool kWin64 = true;
#else
constexpr bool kWin64 = false;
#endif
// Windows: xmm6-xmm15 belong to the caller, and a call needs 32 bytes of
// shadow space above the return address.
constexpr unsigned kCalleeSavedXmm = kWin64 ? 0xffc0u : 0u;
constexpr int kShadowSpace = kWin64 ? 32 : 0;

// Base registers: in a function that calls out, callee-saved ones so that
// they survive the calls (rbx states, r12 inputs, r13 parameters, r14
// scratch, r15 results); in one that does not, the argument registers
// themselves (or other caller-saved ones), with nothing to save. Time arrives
// in an xmm register and is given a home in the scratch slot of its node,
// where it is read like any other value.
//
// Lane code (width 2 or 4) takes time as a pointer to each lane's time, in
// the fourth argument register; with calls its base is rbp.
class Generator : public Xbyak::CodeGenerator {
public:
    // Emits into the caller's buffer of `capacity` bytes, functions of
    // `width` lanes (1: the scalar function).
    Generator(std::uint8_t* buffer, std::size_t capacity, int width)
        : Xbyak::CodeGenerator(capacity, buffer), width_(width) {}

    // Emits the function of one graph; returns its offset in the buffer.
    std::size_t emit_function(const Graph& graph);
    // The constants of every function, after the last one.
    void emit_constants();

private:
    // ---- the instruction forms of the width: scalar, packed SSE2, AVX
    bool lanes() const { return width_ > 1; }
    bool wide() const { return width_ == 4; }
    Xbyak::Xmm vreg(int r) const {
        return wide() ? Xbyak::Xmm(r, Xbyak::Operand::YMM, 256) : Xbyak::Xmm(r);
    }
    int value_bytes() const { return 8 * width_; }
    void load(int r, const Xbyak::Address& from);
    void store(const Xbyak::Address& to, int r);
    void copy(int dst, int src);
    void load_lane(int r, const Xbyak::Address& from);
    void store_lane(const Xbyak::Address& to, int r);
    // Packed SSE2 arithmetic faults on a memory operand that is not 16-byte
    // aligned; lane arrays are aligned by contract, but a value is read from
    // memory only where the instruction cannot fault (constants are aligned
    // in the pool), so that a caller's slip costs speed, not a crash.
    bool memory_operand_ok(std::uint32_t id) const {
        return width_ != 2 || (*nodes_)[id].op == OpCode::Const;
    }

    // ---- liveness
    void index_uses();
    std::uint32_t next_use(std::uint32_t id);
    bool live_after(std::uint32_t id) { return next_use(id) != kNever; }

    // ---- locations
    bool has_home(std::uint32_t id) const;
    Xbyak::Address home(std::uint32_t id, int lane = 0);
    Xbyak::Address constant(std::uint64_t bits);
    int alloc_reg();
    void spill(int r);
    int reg_for(std::uint32_t id);
    int dest_from(std::uint32_t a, bool reuse);
    template <class F>
    void with_operand(std::uint32_t id, F f);
    void finish_node(std::uint32_t id, int dst);

    // ---- node kinds
    // Each kind of node as the operator list classes it (Emit); one member
    // per kind, given the operator at compile time, so that an operator
    // whose kind or instruction is missing here fails the build.
    void emit_node(std::uint32_t id);
    template <class Op>
    void emit_arith(std::uint32_t id, const GraphNode& g);
    template <class Op>
    void emit_sqrt(std::uint32_t id, const GraphNode& g);
    template <class Op>
    void emit_bitwise(std::uint32_t id, const GraphNode& g);
    template <class Op>
    void emit_select(std::uint32_t id, const GraphNode& g);
    void find_picking_comparisons();
    void find_mask_comparisons();
    void emit_picked(std::uint32_t id, const GraphNode& g);
    template <class Op>
    void emit_call(std::uint32_t id, const GraphNode& g);
    bool inline_piecewise(const GraphNode& g) const;
    bool searched_inline(const GraphNode& g) const;
    void emit_piecewise(std::uint32_t id, const GraphNode& g);
    void emit_piecewise_value(const PiecewiseTable& table, const Xbyak::Xmm& x, const Xbyak::Xmm& d,
                              const Xbyak::Xmm& acc);
    void emit_piecewise_lanes(std::uint32_t id, const GraphNode& g);
    void emit_segment_polynomial(const Xbyak::Xmm& d, const Xbyak::Xmm& acc, const Xbyak::Operand& c1,
                                 const Xbyak::Operand& c0);
    struct SegmentSearch;
    void emit_search(SegmentSearch& search, std::size_t lo, std::size_t hi);
    void emit_segment(SegmentSearch& search, std::size_t s);
    std::size_t jump_ahead(int condition);
    void land(std::size_t jump);
    void emit_leaf_output(std::uint32_t id);
    void store_outputs(std::uint32_t id, int r);
    std::size_t emit_body();
    std::vector<Xbyak::Reg64> bases_to_save(const bool* uses) const;
    void choose_bases();
    void take_arguments(const bool* uses);
    bool must_save(int r) const { return ((used_xmm_ & kCalleeSavedXmm) >> r & 1u) != 0; }
    void emit_nodes();
    int frame_bytes(std::size_t n_saved) const;
    void save_xmm(int frame);
    void restore_xmm(int frame);

    int width_ = 1;
    const Graph* graph_ = nullptr;
    std::vector<GraphNode> no_nodes_;
    const std::vector<GraphNode>* nodes_ = &no_nodes_;
    std::vector<std::uint32_t> use_begin_, use_pos_, cursor_;
    std::vector<std::uint32_t> out_begin_, out_index_;
    // gt nodes read only by a where that picks one of their own operands
    // (see find_picking_comparisons): not computed, the where does it all.
    std::vector<std::uint8_t> folded_;
    // gt nodes kept as their comparison's mask (see find_mask_comparisons).
    std::vector<std::uint8_t> masks_;
    std::vector<int> reg_of_;
    std::vector<std::uint8_t> stored_;
    int holder_[16] = {kFree, kFree, kFree, kFree, kFree, kFree, kFree, kFree,
                       kFree, kFree, kFree, kFree, kFree, kFree, kFree, kFree};
    unsigned pinned_ = 0;
    unsigned used_xmm_ = 0;  // every register the function writes
    std::uint32_t pos_ = 0;
    bool calls_ = false;
    Xbyak::Reg64 x_, u_, p_, t_, scratch_, out_;
    std::deque<Xbyak::Label> labels_;
    std::unordered_map<std::uint64_t, Xbyak::Label*> constants_;
};

void Generator::index_uses() {
    const std::size_t n = nodes_->size();
    use_begin_.assign(n + 1, 0);
    for (const GraphNode& g : *nodes_) {
        for (int i = 0; i < arity(g.op); ++i) use_begin_[g.in[i] + 1] += 1;
    }
    for (std::size_t i = 0; i < n; ++i) use_begin_[i + 1] += use_begin_[i];
    use_pos_.assign(use_begin_[n], 0);
    cursor_.assign(use_begin_.begin(), use_begin_.end() - 1);
    std::vector<std::uint32_t> fill(use_begin_.begin(), use_begin_.end() - 1);
    for (std::uint32_t id = 0; id < n; ++id) {
        const GraphNode& g = (*nodes_)[id];
        for (int i = 0; i < arity(g.op); ++i) use_pos_[fill[g.in[i]]++] = id;
    }

    const std::vector<std::uint32_t>& outs = graph_->outputs();
    out_begin_.assign(n + 1, 0);
    for (std::uint32_t node : outs) out_begin_[node + 1] += 1;
    for (std::size_t i = 0; i < n; ++i) out_begin_[i + 1] += out_begin_[i];
    out_index_.assign(outs.size(), 0);
    std::vector<std::uint32_t> at(out_begin_.begin(), out_begin_.end() - 1);
    for (std::uint32_t k = 0; k < outs.size(); ++k) out_index_[at[outs[k]]++] = k;
    find_picking_comparisons();
    find_mask_comparisons();
}

// where(gt(a, b), a, b) is a > b ? a : b, and where(gt(a, b), b, a) is
// b < a ? b : a: exactly maxsd and minsd (dst > src ? dst : src, and
// dst < src ? dst : src), which give the second operand whenever the
// comparison is false, NaN and equal zeros included. The drivers' running
// maxima trace to this. Where the comparison has no other reader and is
// no result, the where is that one instruction and the gt is not computed.
void Generator::find_picking_comparisons() {
    const std::size_t n = nodes_->size();
    folded_.assign(n, 0);
    for (const GraphNode& w : *nodes_) {
        if (w.op != OpCode::Where) continue;
        const std::uint32_t c = w.in[0];
        const GraphNode& gt = (*nodes_)[c];
        if (gt.op != OpCode::Gt) continue;
        const bool alone = use_begin_[c + 1] - use_begin_[c] == 1 && out_begin_[c] == out_begin_[c + 1];
        const bool picks = (w.in[1] == gt.in[0] && w.in[2] == gt.in[1]) ||
                           (w.in[1] == gt.in[1] && w.in[2] == gt.in[0]);
        if (alone && picks) folded_[c] = 1;
    }
}

// A gt read only as the condition of wheres (and no result) is never seen
// as the number 1.0 or 0.0: it stays the comparison's mask, all ones where
// it holds, which the wheres select by as they are (a where's condition
// holds where it is not zero, as the mask does). The pivot searches and
// clamps of the traced steps are made of these.
void Generator::find_mask_comparisons() {
    const std::size_t n = nodes_->size();
    masks_.assign(n, 0);
    for (std::uint32_t c = 0; c < n; ++c) {
        if ((*nodes_)[c].op != OpCode::Gt || folded_[c] != 0) continue;
        bool conditions_only = use_begin_[c] < use_begin_[c + 1] && out_begin_[c] == out_begin_[c + 1];
        for (std::uint32_t u = use_begin_[c]; u < use_begin_[c + 1] && conditions_only; ++u) {
            const GraphNode& w = (*nodes_)[use_pos_[u]];
            conditions_only = w.op == OpCode::Where && w.in[0] == c && w.in[1] != c && w.in[2] != c;
        }
        masks_[c] = conditions_only ? 1 : 0;
    }
}

std::uint32_t Generator::next_use(std::uint32_t id) {
    std::uint32_t& c = cursor_[id];
    const std::uint32_t end = use_begin_[id + 1];
    while (c < end && use_pos_[c] <= pos_) ++c;
    return c < end ? use_pos_[c] : kNever;
}

bool Generator::has_home(std::uint32_t id) const {
    const OpCode op = (*nodes_)[id].op;
    return op == OpCode::Const || op == OpCode::Ref || stored_[id] != 0;
}

Xbyak::Address Generator::constant(std::uint64_t bits) {
    auto it = constants_.find(bits);
    if (it == constants_.end()) {
        labels_.emplace_back();
        it = constants_.emplace(bits, &labels_.back()).first;
    }
    return ptr[rip + *it->second];
}

// Where the value lives in memory; `lane`: the address of one lane's double
// (a constant is the same in every lane).
Xbyak::Address Generator::home(std::uint32_t id, int lane) {
    const GraphNode& g = (*nodes_)[id];
    if (g.op == OpCode::Const) return constant(std::bit_cast<std::uint64_t>(g.value));
    const int at = lane * 8;
    if (g.op == OpCode::Ref) {
        const int disp = static_cast<int>(g.index) * value_bytes() + at;
        switch (g.source) {
            case Source::State: return ptr[x_ + disp];
            case Source::Input: return ptr[u_ + disp];
            case Source::Param: return ptr[p_ + disp];
            case Source::Time:
                if (lanes()) return ptr[t_ + at];
                break;
        }
    }
    return ptr[scratch_ + static_cast<int>(id) * value_bytes() + at];
}

void Generator::load(int r, const Xbyak::Address& from) {
    if (width_ == 1) {
        movsd(Xbyak::Xmm(r), from);
    } else if (width_ == 2) {
        movupd(Xbyak::Xmm(r), from);
    } else {
        vmovupd(vreg(r), from);
    }
}

void Generator::store(const Xbyak::Address& to, int r) {
    if (width_ == 1) {
        movsd(to, Xbyak::Xmm(r));
    } else if (width_ == 2) {
        movupd(to, Xbyak::Xmm(r));
    } else {
        vmovupd(to, vreg(r));
    }
}

void Generator::copy(int dst, int src) {
    if (wide()) {
        vmovapd(vreg(dst), vreg(src));
    } else {
        movapd(Xbyak::Xmm(dst), Xbyak::Xmm(src));
    }
}

// One double, for the calls made per lane: the VEX form in AVX code, so
// that no legacy SSE instruction meets dirty upper halves.
void Generator::load_lane(int r, const Xbyak::Address& from) {
    if (wide()) {
        vmovsd(Xbyak::Xmm(r), from);
    } else {
        movsd(Xbyak::Xmm(r), from);
    }
}

void Generator::store_lane(const Xbyak::Address& to, int r) {
    if (wide()) {
        vmovsd(to, Xbyak::Xmm(r));
    } else {
        movsd(to, Xbyak::Xmm(r));
    }
}

void Generator::spill(int r) {
    const auto id = static_cast<std::uint32_t>(holder_[r]);
    if (!has_home(id)) {
        store(home(id), r);
        stored_[id] = 1;
    }
    holder_[r] = kFree;
    reg_of_[id] = -1;
}

int Generator::alloc_reg() {
    for (int r = 0; r < 16; ++r) {
        if (holder_[r] == kFree && !(pinned_ >> r & 1u)) {
            pinned_ |= 1u << r;
            used_xmm_ |= 1u << r;
            return r;
        }
    }
    // Belady: give up the value needed furthest in the future.
    int victim = -1;
    std::uint32_t furthest = 0;
    for (int r = 0; r < 16; ++r) {
        if (holder_[r] < 0 || (pinned_ >> r & 1u)) continue;
        const std::uint32_t nu = next_use(static_cast<std::uint32_t>(holder_[r]));
        if (victim < 0 || nu > furthest) victim = r, furthest = nu;
    }
    spill(victim);
    pinned_ |= 1u << victim;
    used_xmm_ |= 1u << victim;
    return victim;
}

int Generator::reg_for(std::uint32_t id) {
    if (reg_of_[id] >= 0) {
        pinned_ |= 1u << reg_of_[id];
        return reg_of_[id];
    }
    const int r = alloc_reg();
    load(r, home(id));
    holder_[r] = static_cast<int>(id);
    reg_of_[id] = r;
    return r;
}

// A register holding a's value that the node may overwrite: a's own when
// reuse is allowed and a dies here, else a fresh copy.
int Generator::dest_from(std::uint32_t a, bool reuse) {
    if (reuse && reg_of_[a] >= 0 && !live_after(a)) {
        const int r = reg_of_[a];
        reg_of_[a] = -1;
        holder_[r] = kTemp;
        pinned_ |= 1u << r;
        return r;
    }
    if (reg_of_[a] < 0 && live_after(a)) reg_for(a);  // keep it for the later uses
    const int r = alloc_reg();
    holder_[r] = kTemp;
    if (reg_of_[a] >= 0) {
        copy(r, reg_of_[a]);
    } else {
        load(r, home(a));
    }
    return r;
}

// Calls f with a's register, or with its memory home when it is not in a
// register and not needed again.
template <class F>
void Generator::with_operand(std::uint32_t id, F f) {
    if (reg_of_[id] >= 0 || live_after(id) || !has_home(id) || !memory_operand_ok(id)) {
        f(vreg(reg_for(id)));
    } else {
        f(home(id));
    }
}

void Generator::store_outputs(std::uint32_t id, int r) {
    for (std::uint32_t k = out_begin_[id]; k < out_begin_[id + 1]; ++k) {
        store(ptr[out_ + static_cast<int>(out_index_[k]) * value_bytes()], r);
    }
}

// The node's value is in dst: release dead operands, store results, keep
// the value while it has uses.
void Generator::finish_node(std::uint32_t id, int dst) {
    const GraphNode& g = (*nodes_)[id];
    for (int i = 0; i < arity(g.op); ++i) {
        const std::uint32_t a = g.in[i];
        if (reg_of_[a] >= 0 && !live_after(a)) {
            holder_[reg_of_[a]] = kFree;
            reg_of_[a] = -1;
        }
    }
    for (int r = 0; r < 16; ++r) {
        if (holder_[r] == kTemp) holder_[r] = kFree;
    }
    store_outputs(id, dst);
    if (live_after(id)) {
        holder_[dst] = static_cast<int>(id);
        reg_of_[id] = dst;
    }
    pinned_ = 0;
}

template <class Op>
void Generator::emit_arith(std::uint32_t id, const GraphNode& g) {
    if constexpr (Op::takes == 1) {
        emit_sqrt<Op>(id, g);
        return;
    } else {
        const std::uint32_t a = g.in[0], b = g.in[1];
        // The second operand first: if it is the first operand too, it must be
        // read from the register that becomes the destination, before the operation.
        int rb = -1;
        if (reg_of_[b] >= 0 || live_after(b) || !has_home(b) || a == b || !memory_operand_ok(b))
            rb = reg_for(b);
        const int dst = dest_from(a, true);
        const Xbyak::Xmm d = vreg(dst);
        // The scalar, packed and AVX forms of one instruction.
        const auto form = [&](auto scalar, auto packed, auto avx, const Xbyak::Operand& src) {
            if (width_ == 1) {
                (this->*scalar)(d, src);
            } else if (width_ == 2) {
                (this->*packed)(d, src);
            } else {
                (this->*avx)(d, d, src);
            }
        };
        using G = Xbyak::CodeGenerator;
        using Sse = void (G::*)(const Xbyak::Xmm&, const Xbyak::Operand&);
        using Avx = void (G::*)(const Xbyak::Xmm&, const Xbyak::Operand&, const Xbyak::Operand&);
        auto op = [&](const Xbyak::Operand& src) {
            if constexpr (Op::code == OpCode::Add) {
                form(Sse(&G::addsd), Sse(&G::addpd), Avx(&G::vaddpd), src);
            } else if constexpr (Op::code == OpCode::Sub) {
                form(Sse(&G::subsd), Sse(&G::subpd), Avx(&G::vsubpd), src);
            } else if constexpr (Op::code == OpCode::Mul) {
                form(Sse(&G::mulsd), Sse(&G::mulpd), Avx(&G::vmulpd), src);
            } else if constexpr (Op::code == OpCode::Div) {
                form(Sse(&G::divsd), Sse(&G::divpd), Avx(&G::vdivpd), src);
            } else {
                static_assert(kUnhandled<Op::code>, "arithmetic without an instruction");
            }
        };
        if (rb >= 0) {
            op(vreg(a == b && reg_of_[b] < 0 ? dst : rb));
        } else {
            op(home(b));
        }
        finish_node(id, dst);
    }
}

// One-operand arithmetic: the square root, correctly rounded as the C
// library's.
template <class Op>
void Generator::emit_sqrt(std::uint32_t id, const GraphNode& g) {
    static_assert(Op::code == OpCode::Sqrt, "one-operand arithmetic without an instruction");
    const std::uint32_t a = g.in[0];
    int dst;
    const auto root = [&](int d, const Xbyak::Operand& src) {
        if (width_ == 1) {
            sqrtsd(Xbyak::Xmm(d), src);
        } else if (width_ == 2) {
            sqrtpd(Xbyak::Xmm(d), src);
        } else {
            vsqrtpd(vreg(d), src);
        }
    };
    if (reg_of_[a] >= 0 && !live_after(a)) {
        dst = dest_from(a, true);
        root(dst, vreg(dst));
    } else {
        with_operand(a, [&](const Xbyak::Operand& src) {
            dst = alloc_reg();
            holder_[dst] = kTemp;
            root(dst, src);
        });
    }
    finish_node(id, dst);
}

// neg, abs: the sign bit flipped or cleared.
template <class Op>
void Generator::emit_bitwise(std::uint32_t id, const GraphNode& g) {
    const int dst = dest_from(g.in[0], true);
    const Xbyak::Xmm d = vreg(dst);
    if constexpr (Op::code == OpCode::Neg) {
        if (wide()) {
            vxorpd(d, d, constant(0x8000000000000000ULL));
        } else {
            xorpd(d, constant(0x8000000000000000ULL));
        }
    } else if constexpr (Op::code == OpCode::Abs) {
        if (wide()) {
            vandpd(d, d, constant(0x7fffffffffffffffULL));
        } else {
            andpd(d, constant(0x7fffffffffffffffULL));
        }
    } else {
        static_assert(kUnhandled<Op::code>, "a bitwise operator without its mask");
    }
    finish_node(id, dst);
}

// max, min, gt, where: compare masks, no branches. maxsd/minsd do not have
// the operators' NaN and signed-zero behaviour, so the selection is spelt out.
template <class Op>
void Generator::emit_select(std::uint32_t id, const GraphNode& g) {
    if constexpr (Op::code == OpCode::Where) {
        if (folded_[g.in[0]] != 0) {
            emit_picked(id, g);
            return;
        }
    }
    constexpr int k = Op::takes;
    int r[3] = {-1, -1, -1};
    for (int i = 0; i < k; ++i) r[i] = reg_for(g.in[i]);
    const int m = alloc_reg();
    holder_[m] = kTemp;
    const Xbyak::Xmm mask = vreg(m);
    // What a four-lane blend selects by.
    Xbyak::Xmm selector = mask;
    // mask = (a PREDICATE b), per lane.
    const auto compare = [&](int a, const Xbyak::Operand& b, std::uint8_t predicate) {
        if (width_ == 1) {
            movapd(mask, Xbyak::Xmm(a));
            cmpsd(mask, b, predicate);
        } else if (width_ == 2) {
            movapd(mask, Xbyak::Xmm(a));
            cmppd(mask, b, predicate);
        } else {
            vcmppd(mask, vreg(a), b, predicate);
        }
    };
    constexpr std::uint8_t kLessThan = 1, kLessOrEqual = 2, kNotEqual = 4;  // NaN: false, false, true
    // The mask selects the first operand (where: the second), else the other.
    int sel = r[0], other = r[1];
    if constexpr (Op::code == OpCode::Max) {  // a when b <= a
        compare(r[1], vreg(r[0]), kLessOrEqual);
    } else if constexpr (Op::code == OpCode::Min) {  // a when a <= b
        compare(r[0], vreg(r[1]), kLessOrEqual);
    } else if constexpr (Op::code == OpCode::Gt) {  // 1.0 when b < a; false for NaN
        compare(r[1], vreg(r[0]), kLessThan);
        if (masks_[id] != 0) {
            // only wheres read it: the mask itself
        } else if (wide()) {
            vandpd(mask, mask, constant(std::bit_cast<std::uint64_t>(1.0)));
        } else {
            andpd(mask, constant(std::bit_cast<std::uint64_t>(1.0)));
        }
        finish_node(id, m);
        return;
    } else if constexpr (Op::code == OpCode::Where) {  // a when c != 0, NaN included
        if (masks_[g.in[0]] != 0) {
            // The condition is a mask already: four-lane code blends by it
            // as it is, the two-operand forms below use up a copy.
            if (wide()) {
                selector = vreg(r[0]);
            } else {
                copy(m, r[0]);
            }
        } else {
            compare(r[0], constant(0), kNotEqual);
        }
        sel = r[1], other = r[2];
    } else {
        static_assert(kUnhandled<Op::code>, "a selecting operator without its comparison");
    }
    const int dst = alloc_reg();
    holder_[dst] = kTemp;
    if (wide()) {
        vblendvpd(vreg(dst), vreg(other), vreg(sel), selector);
    } else {
        const Xbyak::Xmm d(dst);
        movapd(d, Xbyak::Xmm(sel));
        andpd(d, mask);
        andnpd(mask, Xbyak::Xmm(other));
        orpd(d, mask);
    }
    finish_node(id, dst);
}

// A where over its own comparison (find_picking_comparisons): the operand
// it picks when the comparison holds is the destination, the other the source.
void Generator::emit_picked(std::uint32_t id, const GraphNode& g) {
    const std::uint32_t pick = g.in[1], other = g.in[2];
    const bool larger = pick == (*nodes_)[g.in[0]].in[0];
    if (pick == other) {
        finish_node(id, dest_from(pick, true));
        return;
    }
    const int src = reg_for(other);
    const int dst = dest_from(pick, true);
    const Xbyak::Xmm d = vreg(dst), s = vreg(src);
    if (width_ == 1) {
        larger ? maxsd(d, s) : minsd(d, s);
    } else if (width_ == 2) {
        larger ? maxpd(d, s) : minpd(d, s);
    } else {
        larger ? vmaxpd(d, d, s) : vminpd(d, d, s);
    }
    finish_node(id, dst);
}

// The operator's function in semantics.hpp, called by address: its values
// in xmm0, xmm1, ..., a piecewise table's address first (rdi or rcx).
template <class Op>
void Generator::emit_call(std::uint32_t id, const GraphNode& g) {
    if constexpr (Op::table) {
        if (inline_piecewise(g)) {
            emit_piecewise(id, g);
            return;
        }
    }
    constexpr int k = Op::takes;
    // Four: the arguments Windows passes in registers (System V takes eight).
    static_assert(k >= 1 && k <= 4, "a call's operands go in xmm0-xmm3");
    // Arguments that are in a register only get a home, so that they can be
    // loaded after the call's register saving without shuffling.
    for (int i = 0; i < k; ++i) {
        const std::uint32_t a = g.in[i];
        if (!has_home(a)) spill(reg_of_[a]);
    }
    // Every value still needed after this node must survive the call.
    for (int r = 0; r < 16; ++r) {
        if (holder_[r] < 0) continue;
        const auto v = static_cast<std::uint32_t>(holder_[r]);
        if (live_after(v)) {
            spill(r);
        } else {
            holder_[r] = kFree;
            reg_of_[v] = -1;
        }
    }
    // Lane code: the C function knows nothing of upper halves, and a legacy
    // SSE instruction in it would pay for dirty ones.
    if (wide()) vzeroupper();
    // One call per lane, each on that lane's doubles; lane code gathers the
    // results in the node's scratch slot.
    for (int lane = 0; lane < width_; ++lane) {
        if constexpr (Op::table) {
            if (searched_inline(g)) {
                load_lane(0, home(g.in[0], lane));
                emit_piecewise_value(graph_->tables()[g.index], Xbyak::Xmm(0), Xbyak::Xmm(1),
                                     Xbyak::Xmm(2));
                store_lane(home(id, lane), 1);
                continue;
            }
            const auto table = reinterpret_cast<std::uintptr_t>(&graph_->tables()[g.index]);
            // Windows numbers arguments by position whatever their type: the
            // table is the first (rcx), the double the second (xmm1).
            static_assert(k == 1, "a piecewise call takes the table and one value");
            if constexpr (kWin64) {
                load_lane(1, home(g.in[0], lane));
                mov(rcx, table);
            } else {
                load_lane(0, home(g.in[0], lane));
                mov(rdi, table);
            }
        } else {
            for (int i = 0; i < k; ++i) load_lane(i, home(g.in[i], lane));
        }
        mov(rax, reinterpret_cast<std::uintptr_t>(Op::address()));
        call(rax);
        if (lanes()) store_lane(home(id, lane), 0);
    }
    if (!lanes()) {
        pinned_ = 1u;
        holder_[0] = kTemp;
        finish_node(id, 0);
        return;
    }
    stored_[id] = 1;
    const int r = alloc_reg();
    load(r, home(id));
    holder_[r] = kTemp;
    finish_node(id, r);
}

// ---- pw in scalar code: the search of eval_piecewise (piecewise.cpp) as
// branches on the knots, each ending with its segment's number, then the
// polynomial of that segment. The comparisons are the C++ function's, in its
// order, with the midpoints its loop takes, so that every x (knots repeated
// or infinite included) lands in the same segment; the arithmetic is its
// instructions with their operands in the same places, so that even NaN
// coefficients give the same NaN. Inline, the values live in registers
// across it, where a call would store them all. The knots and coefficients
// are read where the table keeps them (as the call reads its table), through
// rax and r9: caller-saved on both platforms, and no base of scalar code.
// The forward branches are patched by hand (jump_ahead, land): Xbyak's labels
// would cost loading more than the search does.

// Beyond this many segments the branches would outgrow the call.
constexpr std::size_t kMaxInlineSegments = 64;

bool Generator::inline_piecewise(const GraphNode& g) const {
    return g.op == OpCode::Pw && (!lanes() || wide()) && searched_inline(g);
}

// Four-lane code searches all lanes at once (emit_piecewise_lanes). Two-lane
// code runs the scalar search on each lane in turn, where it would call the
// C++ function once per lane: values are stored around it as around the
// call, and it clobbers less than the call would.
bool Generator::searched_inline(const GraphNode& g) const {
    return g.op == OpCode::Pw && graph_->tables()[g.index].coefs.size() <= kMaxInlineSegments;
}

// The condition codes of the near conditional jumps (0x0f 0x80+cc).
constexpr int kJumpBelow = 0x2, kJumpAboveOrEqual = 0x3, kJumpParity = 0xa, kJumpAlways = -1;

// A near jump whose target is the code emitted when land() is called with
// what this returns (the end of the jump).
std::size_t Generator::jump_ahead(int condition) {
    if (condition == kJumpAlways) {
        db(0xe9, 5);
    } else {
        db(0x0f | static_cast<std::uint64_t>(0x80 | condition) << 8, 6);
    }
    return getSize();
}

void Generator::land(std::size_t jump) {
    rewrite(jump - 4, static_cast<std::uint32_t>(getSize() - jump), 4);
}

struct Generator::SegmentSearch {
    const PiecewiseTable& table;
    Xbyak::Xmm x;
    std::size_t to_first = 0, to_last = 0;  // the range checks' jumps, if any
    std::vector<std::size_t> to_polynomial;
};

// The end of the search in segment s: its number in rax.
void Generator::emit_segment(SegmentSearch& search, std::size_t s) {
    if (s == 0 && search.to_first != 0) land(search.to_first);
    if (s + 1 == search.table.coefs.size() && search.to_last != 0) land(search.to_last);
    mov(eax, static_cast<std::uint32_t>(s));
    // Segment 0 comes last, just before the polynomial.
    if (s != 0) search.to_polynomial.push_back(jump_ahead(kJumpAlways));
}

// x is known to lie in [k[lo], k[hi]): the loop's halving, unrolled.
void Generator::emit_search(SegmentSearch& search, std::size_t lo, std::size_t hi) {
    if (hi - lo <= 1) {
        emit_segment(search, lo);
        return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    ucomisd(search.x, ptr[r9 + static_cast<int>(mid * 8)]);
    const std::size_t upper = jump_ahead(kJumpAboveOrEqual);  // k[mid] <= x
    emit_search(search, lo, mid);
    land(upper);
    emit_search(search, mid, hi);
}

void Generator::emit_piecewise(std::uint32_t id, const GraphNode& g) {
    if (wide()) {
        emit_piecewise_lanes(id, g);
        return;
    }
    const int x = reg_for(g.in[0]);
    const Xbyak::Xmm d(alloc_reg());
    holder_[d.getIdx()] = kTemp;
    const Xbyak::Xmm acc(alloc_reg());
    holder_[acc.getIdx()] = kTemp;
    emit_piecewise_value(graph_->tables()[g.index], Xbyak::Xmm(x), d, acc);
    finish_node(id, d.getIdx());
}

// The table's value at x into d (acc: a scratch register); x is kept.
void Generator::emit_piecewise_value(const PiecewiseTable& table, const Xbyak::Xmm& x,
                                     const Xbyak::Xmm& d, const Xbyak::Xmm& acc) {
    const std::size_t m = table.knots.size() - 1;
    SegmentSearch search{table, x, 0, 0, {}};
    search.to_polynomial.reserve(m);
    ucomisd(search.x, search.x);
    const std::size_t nan = jump_ahead(kJumpParity);
    // r9: the knots, then the coefficients.
    mov(r9, reinterpret_cast<std::uintptr_t>(table.knots.data()));
    if (m > 1) {
        ucomisd(search.x, ptr[r9 + static_cast<int>(m * 8)]);
        search.to_last = jump_ahead(kJumpAboveOrEqual);
        ucomisd(search.x, ptr[r9 + 8]);
        search.to_first = jump_ahead(kJumpBelow);
        emit_search(search, 1, m);
    }
    emit_segment(search, 0);
    for (std::size_t jump : search.to_polynomial) land(jump);
    // d = x - k[s]; acc = c2 * d + c1; d = d * acc + c0.
    movapd(d, search.x);
    subsd(d, ptr[r9 + rax * 8]);
    static_assert(sizeof(std::array<double, 3>) == 24, "a segment's coefficients are three doubles");
    lea(rax, ptr[rax + rax * 2]);
    mov(r9, reinterpret_cast<std::uintptr_t>(table.coefs.data()));
    movsd(acc, ptr[r9 + rax * 8 + 16]);
    emit_segment_polynomial(d, acc, ptr[r9 + rax * 8 + 8], ptr[r9 + rax * 8]);
    const std::size_t done = jump_ahead(kJumpAlways);
    land(nan);
    movsd(d, constant(std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN())));
    land(done);
}

// ---- pw in four-lane code: every lane's segment at once, without branches.
// The knots never decrease (the loader wants them increasing), so the
// search of eval_piecewise ends in the segment s with k[s] <= x < k[s+1]
// (0 below k[1], m - 1 from k[m] on): the last inner knot k[1..m-1] that x
// reaches. Going up the inner knots, each lane takes the knot and the
// coefficients of every segment whose knot it reaches, a blend per value;
// the last taken is its segment's. A NaN reaches none and takes the quiet
// NaN the C++ function returns. The polynomial is the scalar code's
// (emit_segment_polynomial), so that each lane has the scalar bits, NaN
// coefficients included. (Gathering by a count of the knots reached was
// slower on the circuit model's 15 segments: the gathers' latency.)
void Generator::emit_piecewise_lanes(std::uint32_t id, const GraphNode& g) {
    const PiecewiseTable& table = graph_->tables()[g.index];
    const std::size_t m = table.knots.size() - 1;
    const Xbyak::Xmm x = vreg(reg_for(g.in[0]));
    const auto temp = [&] {
        const int r = alloc_reg();
        holder_[r] = kTemp;
        return vreg(r);
    };
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    const Xbyak::Xmm mask = temp(), d = temp(), c0 = temp(), c1 = temp(), acc = temp();
    constexpr std::uint8_t kGreaterOrEqual = 0x1d, kUnordered = 0x3;  // GE_OQ: false for NaN
    vmovapd(d, constant(bits(table.knots[0])));
    vmovapd(c0, constant(bits(table.coefs[0][0])));
    vmovapd(c1, constant(bits(table.coefs[0][1])));
    vmovapd(acc, constant(bits(table.coefs[0][2])));
    for (std::size_t j = 1; j < m; ++j) {
        vcmppd(mask, x, constant(bits(table.knots[j])), kGreaterOrEqual);
        vblendvpd(d, d, constant(bits(table.knots[j])), mask);
        vblendvpd(c0, c0, constant(bits(table.coefs[j][0])), mask);
        vblendvpd(c1, c1, constant(bits(table.coefs[j][1])), mask);
        vblendvpd(acc, acc, constant(bits(table.coefs[j][2])), mask);
    }
    vsubpd(d, x, d);
    emit_segment_polynomial(d, acc, c1, c0);
    vcmppd(mask, x, x, kUnordered);
    vblendvpd(d, d, constant(bits(std::numeric_limits<double>::quiet_NaN())), mask);
    finish_node(id, d.getIdx());
}

// A segment's polynomial at d = x - k[s], with acc holding c2 (scalar or
// four-lane code): acc = c2 * d + c1, then d = d * acc + c0, the operands
// where eval_piecewise has them, so that even NaN coefficients give its NaN.
void Generator::emit_segment_polynomial(const Xbyak::Xmm& d, const Xbyak::Xmm& acc,
                                        const Xbyak::Operand& c1, const Xbyak::Operand& c0) {
    if (wide()) {
        vmulpd(acc, acc, d);
        vaddpd(acc, acc, c1);
        vmulpd(d, d, acc);
        vaddpd(d, d, c0);
    } else {
        mulsd(acc, d);
        addsd(acc, c1);
        mulsd(d, acc);
        addsd(d, c0);
    }
}

// A constant or argument that is itself a result.
void Generator::emit_leaf_output(std::uint32_t id) {
    if (out_begin_[id] == out_begin_[id + 1]) return;
    const int r = reg_for(id);
    store_outputs(id, r);
    if (!live_after(id)) {
        holder_[r] = kFree;
        reg_of_[id] = -1;
    }
    pinned_ = 0;
}

void Generator::emit_node(std::uint32_t id) {
    const GraphNode& g = (*nodes_)[id];
    if (g.op == OpCode::Const || g.op == OpCode::Ref) {
        emit_leaf_output(id);
        return;
    }
    // A value nobody reads (left behind by folding) is not computed, nor a
    // comparison that its where makes itself.
    if (use_begin_[id] == use_begin_[id + 1] && out_begin_[id] == out_begin_[id + 1]) return;
    if (folded_[id] != 0) return;
    dispatch(g.op, [&](auto o) {
        using Op = decltype(o);
        if constexpr (Op::emit == Emit::Arithmetic) {
            emit_arith<Op>(id, g);
        } else if constexpr (Op::emit == Emit::Bitwise) {
            emit_bitwise<Op>(id, g);
        } else if constexpr (Op::emit == Emit::Select) {
            emit_select<Op>(id, g);
        } else if constexpr (Op::emit == Emit::Call) {
            emit_call<Op>(id, g);
        } else if constexpr (Op::emit == Emit::Leaf) {
            // handled above: read where it lives, not computed
        } else {
            static_assert(kUnhandled<Op::code>, "an operator kind the code generator cannot emit");
        }
    });
}

std::size_t Generator::emit_function(const Graph& graph) {
    graph_ = &graph;
    nodes_ = &graph.nodes();
    reg_of_.assign(nodes_->size(), -1);
    stored_.assign(nodes_->size(), 0);
    for (int& h : holder_) h = kFree;
    pinned_ = 0;
    used_xmm_ = 0;
    index_uses();
    align(16);
    return emit_body();
}

// A function that calls out keeps its bases in callee-saved registers.
bool is_call(OpCode op) { return operator_info(op).emit == Emit::Call; }

// With calls, the bases move to callee-saved registers, and only those the
// function reads are taken, so that a small function does not pay for saving
// and restoring registers it never uses.
std::vector<Xbyak::Reg64> Generator::bases_to_save(const bool* uses) const {
    std::vector<Xbyak::Reg64> saved;
    if (!calls_) return saved;
    if (uses[static_cast<int>(Source::State)]) saved.push_back(rbx);
    if (uses[static_cast<int>(Source::Input)]) saved.push_back(r12);
    if (uses[static_cast<int>(Source::Param)]) saved.push_back(r13);
    if (lanes() && uses[static_cast<int>(Source::Time)]) saved.push_back(rbp);
    saved.push_back(r14);
    saved.push_back(r15);
    return saved;
}

// Bytes below the saved registers: the shadow space, the callee-saved xmm
// registers written, and padding to a 16-byte aligned stack at calls (the
// return address and the pushes leave it at 8 + 8 * n_saved).
int Generator::frame_bytes(std::size_t n_saved) const {
    const int xmm = std::popcount(used_xmm_ & kCalleeSavedXmm);
    int frame = (calls_ ? kShadowSpace : 0) + 16 * xmm;
    if (calls_ && (8 + 8 * n_saved + static_cast<std::size_t>(frame)) % 16 != 0) frame += 8;
    return frame;
}

void Generator::save_xmm(int frame) {
    int at = calls_ ? kShadowSpace : 0;
    for (int r = 0; r < 16 && frame > 0; ++r) {
        if (!must_save(r)) continue;
        if (wide()) {
            vmovups(ptr[rsp + at], Xbyak::Xmm(r));
        } else {
            movups(ptr[rsp + at], Xbyak::Xmm(r));
        }
        at += 16;
    }
}

void Generator::restore_xmm(int frame) {
    int at = calls_ ? kShadowSpace : 0;
    for (int r = 0; r < 16 && frame > 0; ++r) {
        if (!must_save(r)) continue;
        if (wide()) {
            vmovups(Xbyak::Xmm(r), ptr[rsp + at]);
        } else {
            movups(Xbyak::Xmm(r), ptr[rsp + at]);
        }
        at += 16;
    }
}

// Arguments: x, u, p, t, out, scratch. System V: rdi, rsi, rdx, xmm0, rcx,
// r8. Windows: rcx, rdx, r8, xmm3, then out and scratch on the stack, read
// into r10 and r11 before anything is pushed. Lane code's t is a pointer,
// the fourth integer argument (System V rcx, Windows r9), which moves out
// and scratch along by one in System V (r8, r9).
namespace args {
const Xbyak::Reg64 x = kWin64 ? Xbyak::util::rcx : Xbyak::util::rdi;
const Xbyak::Reg64 u = kWin64 ? Xbyak::util::rdx : Xbyak::util::rsi;
const Xbyak::Reg64 p = kWin64 ? Xbyak::util::r8 : Xbyak::util::rdx;
const Xbyak::Reg64 out = kWin64 ? Xbyak::util::r10 : Xbyak::util::rcx;
const Xbyak::Reg64 scratch = kWin64 ? Xbyak::util::r11 : Xbyak::util::r8;
const Xbyak::Xmm t = kWin64 ? Xbyak::util::xmm3 : Xbyak::util::xmm0;
const Xbyak::Reg64 lane_t = kWin64 ? Xbyak::util::r9 : Xbyak::util::rcx;
const Xbyak::Reg64 lane_out = kWin64 ? Xbyak::util::r10 : Xbyak::util::r8;
const Xbyak::Reg64 lane_scratch = kWin64 ? Xbyak::util::r11 : Xbyak::util::r9;
}  // namespace args

void Generator::choose_bases() {
    const Xbyak::Reg64 out = lanes() ? args::lane_out : args::out;
    const Xbyak::Reg64 scratch = lanes() ? args::lane_scratch : args::scratch;
    x_ = calls_ ? rbx : args::x, u_ = calls_ ? r12 : args::u, p_ = calls_ ? r13 : args::p;
    scratch_ = calls_ ? r14 : scratch, out_ = calls_ ? r15 : out;
    t_ = calls_ ? rbp : args::lane_t;
}

// Moves the arguments to their base registers (after the pushes) and gives
// time its homes.
void Generator::take_arguments(const bool* uses) {
    if (calls_) {
        if (uses[static_cast<int>(Source::State)]) mov(rbx, args::x);
        if (uses[static_cast<int>(Source::Input)]) mov(r12, args::u);
        if (uses[static_cast<int>(Source::Param)]) mov(r13, args::p);
        if (lanes() && uses[static_cast<int>(Source::Time)]) mov(rbp, args::lane_t);
        mov(r14, lanes() ? args::lane_scratch : args::scratch);
        mov(r15, lanes() ? args::lane_out : args::out);
    }
    // Time's home: the scratch slot of each of its nodes (the slot is
    // otherwise unused, an argument being read from where it is). Lane
    // code reads each lane's time where the caller keeps it.
    if (uses[static_cast<int>(Source::Time)] && !lanes()) {
        for (std::uint32_t id = 0; id < nodes_->size(); ++id) {
            const GraphNode& g = (*nodes_)[id];
            if (g.op == OpCode::Ref && g.source == Source::Time)
                movsd(ptr[scratch_ + static_cast<int>(id * 8)], args::t);
        }
    }
}

void Generator::emit_nodes() {
    for (std::uint32_t id = 0; id < nodes_->size(); ++id) {
        pos_ = id;
        emit_node(id);
    }
}

// Returns the offset of the function's entry.
std::size_t Generator::emit_body() {
    calls_ = false;
    bool uses[4] = {false, false, false, false};  // states, inputs, parameters, time
    for (const GraphNode& g : *nodes_) {
        calls_ = calls_ || (is_call(g.op) && !inline_piecewise(g));
        if (g.op == OpCode::Ref) uses[static_cast<int>(g.source)] = true;
    }
    const std::vector<Xbyak::Reg64> saved = bases_to_save(uses);
    choose_bases();
    const auto prologue = [&](int frame) {
        if constexpr (kWin64) {
            mov(r10, ptr[rsp + 40]);
            mov(r11, ptr[rsp + 48]);
        }
        for (const Xbyak::Reg64& r : saved) push(r);
        if (frame > 0) sub(rsp, frame);
        save_xmm(frame);
    };
    const auto epilogue = [&](int frame) {
        restore_xmm(frame);
        if (frame > 0) add(rsp, frame);
        for (auto r = saved.rbegin(); r != saved.rend(); ++r) pop(*r);
        // The caller's SSE code must not pay for our upper halves.
        if (wide()) vzeroupper();
        ret();
    };
    if constexpr (!kWin64) {
        const std::size_t entry = getSize();
        const int frame = frame_bytes(saved.size());
        prologue(frame);
        take_arguments(uses);
        emit_nodes();
        epilogue(frame);
        return entry;
    }
    // Which callee-saved xmm registers the nodes write is known only once
    // they are emitted, so they come first; the entry after them saves just
    // those, and jumps to them and back.
    Xbyak::Label body, exit;
    L(body);
    emit_nodes();
    jmp(exit, T_NEAR);
    const std::size_t entry = getSize();
    const int frame = frame_bytes(saved.size());
    prologue(frame);
    take_arguments(uses);
    jmp(body, T_NEAR);
    L(exit);
    epilogue(frame);
    return entry;
}

void Generator::emit_constants() {
    // The constant pool: 16 bytes each, so that packed bitwise operations may
    // read a mask straight from memory; in lane code the value in every lane.
    for (auto& [bits, label] : constants_) {
        align(width_ == 4 ? 32 : 16);
        L(*label);
        dq(bits);
        if (!lanes()) dq(0);
        for (int lane = 1; lane < width_; ++lane) dq(bits);
    }
}

constexpr std::align_val_t kBufferAlign{4096};

struct AlignedFree {
    void operator()(std::uint8_t* p) const { ::operator delete(p, kBufferAlign); }
};

bool fits(const Graph& graph, int width) {
    const std::uint64_t max_index = kMaxDoubles / static_cast<std::uint64_t>(width);
    if (graph.nodes().size() >= max_index || graph.outputs().size() >= max_index) return false;
    for (const GraphNode& g : graph.nodes()) {
        if (g.op == OpCode::Ref && g.index >= max_index) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<NativeCode> NativeCode::compile(std::span<const Graph* const> graphs, int width) {
    if (width != 1 && width != 2 && width != 4) return nullptr;
    if (width == 4 && !has_avx2()) return nullptr;
    // A call node of lane code is a call sequence per lane.
    const std::size_t per_node = width == 1 ? 112 : 112 + 80 * static_cast<std::size_t>(width);
    std::size_t capacity = 4096;
    for (const Graph* g : graphs) {
        if (!fits(*g, width)) return nullptr;
        capacity += 256 + g->nodes().size() * per_node + g->outputs().size() * 16;
        // pw code: a branch and a jump per segment, once per lane; in
        // four-lane code a comparison and four blends per segment, and the
        // segment's four values in the constant pool, 32 bytes each.
        const std::size_t per_segment = width == 4 ? 64 + 4 * 32 : 32 * static_cast<std::size_t>(width);
        for (const GraphNode& node : g->nodes()) {
            if (node.op == OpCode::Pw) capacity += g->tables()[node.index].coefs.size() * per_segment;
        }
    }
    // Generated in ordinary memory, then copied to executable pages (the code
    // is position-independent: jumps and constants are relative, calls and
    // tables absolute). Page-aligned, so that the alignments of the constant
    // pool hold at the copy too.
    std::unique_ptr<std::uint8_t, AlignedFree> buffer(
        static_cast<std::uint8_t*>(::operator new(capacity, kBufferAlign)));
    std::vector<std::size_t> offsets;
    std::size_t used = 0;
    try {
        Generator gen(buffer.get(), capacity, width);
        for (const Graph* g : graphs) offsets.push_back(gen.emit_function(*g));
        gen.emit_constants();
        used = gen.getSize();
    } catch (const Xbyak::Error&) {
        return nullptr;
    }
    // Without executable memory the model keeps the interpreter.
    CodeBlock block = CodeBlock::install(std::span<const std::uint8_t>(buffer.get(), used));
    if (!block) return nullptr;
    // Kept as integers: the code pages are const data to us, and a cast from a
    // pointer to const to a function pointer would cast the const away.
    std::vector<std::uintptr_t> entries;
    for (std::size_t off : offsets) entries.push_back(reinterpret_cast<std::uintptr_t>(block.start() + off));
    return std::unique_ptr<NativeCode>(new NativeCode(std::move(block), std::move(entries)));
}

#endif

}  // namespace velmo
