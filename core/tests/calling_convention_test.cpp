// Generated code keeps the platform's calling convention: called from
// assembly that fills every register the convention says a callee must
// preserve with a sentinel, it leaves each sentinel in place, takes its
// arguments where the convention puts them and computes the right values.
// The graph is large enough to use all sixteen xmm registers and calls the
// C library, so both the register allocator's choices and the call
// sequences (shadow space, alignment, saved registers) are exercised.

#ifdef VELMO_EXPECT_NATIVE_CODE

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include "expr/native/code_arena.hpp"
#include "expr/native/native_code.hpp"
#include "model/model.hpp"

namespace velmo {
namespace {

#ifdef _WIN32
constexpr bool kWin64 = true;
#else
constexpr bool kWin64 = false;
#endif

struct CallBlock {
    const double* x;
    const double* u;
    const double* p;
    double t;
    double* out;
    double* scratch;
    NativeFn fn;
    std::uint64_t gpr_in[8];  // rbx, rbp, (rdi, rsi on Windows,) r12-r15
    std::uint64_t gpr_out[8];
    double xmm_in[10];   // xmm6-xmm15 (Windows only)
    double xmm_out[10];
};

// The harness: void harness(CallBlock*), in the platform's convention.
class Harness : public Xbyak::CodeGenerator {
public:
    Harness() : Xbyak::CodeGenerator(4096, buffer_) {
        using namespace Xbyak;
        using namespace Xbyak::util;
        const std::vector<Reg64> saved = kWin64
            ? std::vector<Reg64>{rbx, rbp, rdi, rsi, r12, r13, r14, r15}
            : std::vector<Reg64>{rbx, rbp, r12, r13, r14, r15};
        const Reg64 block = kWin64 ? rcx : rdi;
        // 32 shadow, two stack arguments, the block's slot, ten xmm
        // registers: 8 + 8 * pushes + 216 is a multiple of 16 either way.
        constexpr int kFrame = 216, kSlot = 48, kXmm = 56;
        for (const Reg64& r : saved) push(r);
        sub(rsp, kFrame);
        for (int i = 0; i < 10; ++i) movups(ptr[rsp + kXmm + 16 * i], Xmm(6 + i));
        mov(rax, block);
        mov(ptr[rsp + kSlot], rax);
        if (kWin64) {
            mov(rcx, ptr[rax + offsetof(CallBlock, x)]);
            mov(rdx, ptr[rax + offsetof(CallBlock, u)]);
            mov(r8, ptr[rax + offsetof(CallBlock, p)]);
            movsd(xmm3, ptr[rax + offsetof(CallBlock, t)]);
            mov(r9, ptr[rax + offsetof(CallBlock, out)]);
            mov(ptr[rsp + 32], r9);
            mov(r9, ptr[rax + offsetof(CallBlock, scratch)]);
            mov(ptr[rsp + 40], r9);
            for (int i = 0; i < 10; ++i)
                movsd(Xmm(6 + i), ptr[rax + offsetof(CallBlock, xmm_in) + 8 * i]);
        } else {
            mov(rdi, ptr[rax + offsetof(CallBlock, x)]);
            mov(rsi, ptr[rax + offsetof(CallBlock, u)]);
            mov(rdx, ptr[rax + offsetof(CallBlock, p)]);
            movsd(xmm0, ptr[rax + offsetof(CallBlock, t)]);
            mov(rcx, ptr[rax + offsetof(CallBlock, out)]);
            mov(r8, ptr[rax + offsetof(CallBlock, scratch)]);
        }
        // Sentinels last: rdi and rsi carry arguments on System V only,
        // where they are not among the saved registers.
        for (std::size_t i = 0; i < saved.size(); ++i)
            mov(saved[i], ptr[rax + offsetof(CallBlock, gpr_in) + 8 * i]);
        call(ptr[rax + offsetof(CallBlock, fn)]);
        mov(rax, ptr[rsp + kSlot]);
        for (std::size_t i = 0; i < saved.size(); ++i)
            mov(ptr[rax + offsetof(CallBlock, gpr_out) + 8 * i], saved[i]);
        if (kWin64) {
            for (int i = 0; i < 10; ++i)
                movsd(ptr[rax + offsetof(CallBlock, xmm_out) + 8 * i], Xmm(6 + i));
        }
        for (int i = 0; i < 10; ++i) movups(Xmm(6 + i), ptr[rsp + kXmm + 16 * i]);
        add(rsp, kFrame);
        for (auto r = saved.rbegin(); r != saved.rend(); ++r) pop(*r);
        ret();
        block_ = CodeBlock::install(std::span<const std::uint8_t>(buffer_, getSize()));
    }
    void operator()(CallBlock* b) const {
        reinterpret_cast<void (*)(CallBlock*)>(const_cast<std::uint8_t*>(block_.start()))(b);
    }

private:
    alignas(4096) std::uint8_t buffer_[4096];
    CodeBlock block_;
};

// Twelve states, each derivative mixing all of them (many values live at
// once) with calls to exp, sin and pow between.
std::string pressure_document() {
    constexpr int n = 12;
    auto ref = [](int i) { return "[\"ref\", " + std::to_string(i) + "]"; };
    std::string rhs;
    for (int i = 0; i < n; ++i) {
        std::string sum = "[\"exp\", [\"mul\", [\"const\", 0.01], " + ref(i) + "]]";
        for (int j = 1; j < n; ++j) {
            const std::string term = "[\"mul\", " + ref((i + j) % n) + ", " + ref((i + 2 * j) % n) + "]";
            sum = "[\"add\", " + sum + ", " + (j % 4 == 0 ? "[\"sin\", " + term + "]" : term) + "]";
        }
        sum = "[\"add\", " + sum + ", [\"pow\", [\"abs\", " + ref(i) + "], " + ref(n) + "]]";
        rhs += (i ? ", " : "") + sum;
    }
    return R"({"n_states": 12, "n_inputs": 1, "n_params": 0, "param_values": [], "rhs": [)" + rhs +
           R"(], "energy": ["ref", 0]})";
}

TEST(CallingConvention, GeneratedCodePreservesWhatTheCallerOwns) {
    auto native = Model::from_json(pressure_document(), LoadOptions{Backend::Native});
    auto interp = Model::from_json(pressure_document(), LoadOptions{Backend::Interpreter});
    ASSERT_TRUE(native.ok() && interp.ok());
    const Graph* graph = &native.value().code().rhs.graph();
    const auto code = NativeCode::compile(std::span<const Graph* const>(&graph, 1));
    ASSERT_NE(nullptr, code);

    std::vector<double> x(12), u{0.75}, out(graph->outputs().size()), scratch(graph->nodes().size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1 * static_cast<double>(i) - 0.4;
    CallBlock b{x.data(), u.data(), nullptr, 2.5, out.data(), scratch.data(), code->entry(0), {}, {}, {}, {}};
    for (int i = 0; i < 8; ++i) b.gpr_in[i] = 0x5eed000000000000ull + static_cast<std::uint64_t>(i) * 0x1111;
    for (int i = 0; i < 10; ++i) b.xmm_in[i] = 1000.0 + i;
    const Harness harness;
    harness(&b);

    const int saved_gprs = kWin64 ? 8 : 6;
    for (int i = 0; i < saved_gprs; ++i) EXPECT_EQ(b.gpr_in[i], b.gpr_out[i]) << "register " << i;
    if (kWin64) {
        for (int i = 0; i < 10; ++i) EXPECT_EQ(b.xmm_in[i], b.xmm_out[i]) << "xmm" << 6 + i;
    }
    EXPECT_EQ(interp.value().rhs(x, u, 2.5), out);
}

}  // namespace
}  // namespace velmo

#endif
