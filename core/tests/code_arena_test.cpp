// Shared executable pages for generated code: code runs where it is
// installed, many pieces share a mapping, freed pages are reused and whole
// chunks given back, nothing is ever writable and executable, and the
// arena stays usable from many threads and in forked children.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "expr/native/code_arena.hpp"
#include "model/model.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include "fork_wait.hpp"
#endif

namespace velmo {
namespace {

// `mov eax, value; ret`: a function returning `value`, in every x86-64
// calling convention. `padding` zero bytes follow it.
std::vector<std::uint8_t> returning(std::uint32_t value, std::size_t padding = 0) {
    std::vector<std::uint8_t> code{0xb8};
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    code.push_back(0xc3);
    code.resize(code.size() + padding);
    return code;
}

std::uint32_t call(const CodeBlock& block) {
    return reinterpret_cast<std::uint32_t (*)()>(const_cast<std::uint8_t*>(block.start()))();
}

#if defined(__x86_64__) || defined(_M_X64)
constexpr bool kRunnable = true;
#else
constexpr bool kRunnable = false;
#endif

#ifdef __linux__
// Executable mappings only: the allocator (a sanitizer's among them) maps
// and unmaps data pages of its own whenever it likes.
struct Mappings {
    std::size_t count = 0;
    std::size_t writable_and_executable = 0;
};

Mappings mappings() {
    Mappings m;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t perms = line.find(' ') + 1;
        if (line[perms + 2] != 'x') continue;
        ++m.count;
        if (line[perms + 1] == 'w') ++m.writable_and_executable;
    }
    return m;
}
#endif

TEST(CodeArena, InstalledCodeRunsAndKeepsItsBytes) {
    if (!kRunnable) GTEST_SKIP() << "not an x86-64 build";
    // Sizes around page boundaries and beyond a whole chunk.
    for (std::size_t padding : {std::size_t{0}, std::size_t{4090}, std::size_t{4091},
                                std::size_t{10000}, std::size_t{3} << 20}) {
        const std::vector<std::uint8_t> code = returning(0x1234 + padding, padding);
        const CodeBlock block = CodeBlock::install(code);
        ASSERT_TRUE(block) << padding;
        EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(block.start()) % 4096);
        EXPECT_GE(block.size(), code.size());
        EXPECT_EQ(0, std::memcmp(code.data(), block.start(), code.size()));
        EXPECT_EQ(0x1234 + padding, call(block));
    }
}

TEST(CodeArena, MovesHandOverTheCode) {
    if (!kRunnable) GTEST_SKIP() << "not an x86-64 build";
    CodeBlock a = CodeBlock::install(returning(7));
    ASSERT_TRUE(a);
    const std::uint8_t* start = a.start();
    CodeBlock b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(start, b.start());
    EXPECT_EQ(7u, call(b));
    CodeBlock c = CodeBlock::install(returning(8));
    c = std::move(b);
    EXPECT_EQ(7u, call(c));
}

#ifdef __linux__
TEST(CodeArena, ManyPiecesShareFewMappingsAndGiveThemBack) {
    if (!kRunnable) GTEST_SKIP() << "not an x86-64 build";
    // One mapping per piece would add kBlocks; the bound leaves room for
    // whatever the allocator (a sanitizer's among them) maps meanwhile.
    constexpr std::uint32_t kBlocks = 3000;
    const Mappings before = mappings();
    std::vector<CodeBlock> blocks;
    for (std::uint32_t i = 0; i < kBlocks; ++i) blocks.push_back(CodeBlock::install(returning(i)));
    const Mappings during = mappings();
    for (std::uint32_t i = 0; i < kBlocks; ++i) ASSERT_EQ(i, call(blocks[i]));
    EXPECT_LT(during.count, before.count + kBlocks / 10);
    EXPECT_EQ(0u, during.writable_and_executable);

    // Every other block freed, then as many installed again: the holes are
    // reused, so the mappings do not grow.
    for (std::uint32_t i = 0; i < kBlocks; i += 2) blocks[i].reset();
    for (std::uint32_t i = 0; i < kBlocks; i += 2) blocks[i] = CodeBlock::install(returning(i + 1));
    const Mappings refilled = mappings();
    EXPECT_LE(refilled.count, during.count + 2);
    for (std::uint32_t i = 0; i < kBlocks; ++i) ASSERT_EQ(i + (i % 2 == 0 ? 1 : 0), call(blocks[i]));

    blocks.clear();
    EXPECT_LE(mappings().count, before.count);
}

TEST(CodeArena, ModelsShareMappings) {
    constexpr const char* kModel =
        R"({"n_states": 1, "n_inputs": 1, "n_params": 1, "param_values": [0.5],
            "rhs": [["mul", ["sin", ["ref", 0]], ["ref", 2]]],
            "jacobian": [["cos", ["ref", 0]]], "energy": ["ref", 0], "grad_H": [["const", 1]]})";
    constexpr std::size_t kModels = 3000;
    const Mappings before = mappings();
    std::vector<Model> models;
    for (std::size_t i = 0; i < kModels; ++i) {
        auto m = Model::from_json(kModel, LoadOptions{Backend::Native});
        ASSERT_TRUE(m.ok());
        models.push_back(std::move(m).value());
    }
    EXPECT_LT(mappings().count, before.count + kModels / 10);
    const std::vector<double> x{1.0}, u{0.0};
    EXPECT_EQ(std::sin(1.0) * 0.5, models.back().rhs(x, u, 0)[0]);
    models.clear();
    // The code's chunks are gone; the heap that held the models may keep a
    // mapping of its own.
    EXPECT_LE(mappings().count, before.count + 2);
}

std::size_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t kib = 0;
    while (status >> key) {
        if (key == "VmSize:") {
            status >> kib;
            return kib << 10;
        }
    }
    return 0;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(CodeArena, ModelsFallBackToTheInterpreterWithoutExecutableMemory) {
    // The sanitizers' own reservations make an address-space limit
    // meaningless; elsewhere a limit just above the present use leaves
    // room for a model's ordinary memory but not for another chunk of code.
    constexpr const char* kModel =
        R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
            "rhs": [["exp", ["ref", 0]]], "jacobian": [["exp", ["ref", 0]]],
            "energy": ["ref", 0], "grad_H": [["const", 1]]})";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlim_t limit = address_space_bytes() + (std::size_t{1} << 20);
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
        // Chunks inherited from the parent may have room left: use it up.
        std::vector<CodeBlock> held;
        held.reserve(4096);
        while (CodeBlock block = CodeBlock::install(returning(0))) held.push_back(std::move(block));
        auto m = Model::from_json(kModel, LoadOptions{Backend::Native});
        if (!m.ok()) _exit(1);
        const std::vector<double> x{0.5}, u;
        const bool right = m.value().rhs(x, u, 0)[0] == std::exp(0.5);
        _exit(m.value().backend() == Backend::Interpreter && right ? 0 : 2);
    }
    EXPECT_EQ(0, velmo::testing::wait_for_child(pid));
}
#endif
#endif

TEST(CodeArena, ThreadsInstallAndFreeAtOnce) {
    if (!kRunnable) GTEST_SKIP() << "not an x86-64 build";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            std::vector<CodeBlock> held;
            for (std::uint32_t i = 0; i < 2000; ++i) {
                const std::uint32_t value = t << 16 | i;
                held.push_back(CodeBlock::install(returning(value, (i % 3) * 4096)));
                if (!held.back() || call(held.back()) != value) ++wrong;
                // Free in an order unlike the installs, leaving holes for
                // the other threads.
                if (i % 5 == 4) {
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(i % held.size()));
                }
            }
            for (std::size_t i = 0; i < held.size(); ++i) {
                if (!held[i]) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
}

#ifndef _WIN32
TEST(CodeArena, ForkedChildrenInstallWhileAnotherThreadDoes) {
    if (!kRunnable) GTEST_SKIP() << "not an x86-64 build";
    // A fork while the other thread holds the arena's lock must not leave
    // the child's arena locked.
    std::atomic<bool> stop{false};
    std::thread churn([&stop] {
        while (!stop.load()) CodeBlock block = CodeBlock::install(returning(1));
    });
    const CodeBlock inherited = CodeBlock::install(returning(99));
    for (int i = 0; i < 30; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const CodeBlock block = CodeBlock::install(returning(42));
            _exit(block && call(block) == 42 && call(inherited) == 99 ? 0 : 1);
        }
        EXPECT_EQ(0, velmo::testing::wait_for_child(pid)) << i;
    }
    stop.store(true);
    churn.join();
}
#endif

}  // namespace
}  // namespace velmo
