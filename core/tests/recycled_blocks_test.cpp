// Result memory handed from one result to the next of the same size.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/recycled_blocks.hpp"
#include "solver/simulate.hpp"
#include "solver_test_util.hpp"

namespace velmo {
namespace {

namespace rb = recycled_blocks;
using solver_testing::values;

class RecycledBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!rb::keeps_blocks()) GTEST_SKIP() << "sanitizer builds keep no blocks";
        rb::release_all();
    }
    void TearDown() override { rb::release_all(); }
};

TEST_F(RecycledBlocks, AFreedBlockGoesToTheNextRequestOfItsSize) {
    const std::size_t bytes = rb::kMinBytes + 8;
    void* a = rb::take(bytes);
    rb::give(a, bytes);
    EXPECT_EQ(rb::held_bytes(), bytes);
    void* other_size = rb::take(bytes + 8);
    EXPECT_NE(other_size, a);
    EXPECT_EQ(rb::held_bytes(), bytes);
    void* same_size = rb::take(bytes);
    EXPECT_EQ(same_size, a);
    EXPECT_EQ(rb::held_bytes(), 0u);
    rb::give(other_size, bytes + 8);
    rb::give(same_size, bytes);
}

TEST_F(RecycledBlocks, SmallHugeAndSurplusBlocksAreNotHeld) {
    for (std::size_t bytes : {rb::kMinBytes - 8, rb::kMaxBytes + 8}) {
        rb::give(rb::take(bytes), bytes);
        EXPECT_EQ(rb::held_bytes(), 0u) << bytes;
    }
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(rb::take(rb::kMaxBytes));
    for (void* b : blocks) rb::give(b, rb::kMaxBytes);
    EXPECT_LE(rb::held_bytes(), rb::kMaxHeldBytes);
    EXPECT_GT(rb::held_bytes(), 0u);
}

// Threads that take, fill, check and give back blocks of two sizes: a block is
// never handed to two owners at once, and every handed block is as large as asked.
TEST_F(RecycledBlocks, ThreadsNeverShareABlock) {
    const std::size_t sizes[2] = {rb::kMinBytes, rb::kMinBytes + 64};
    std::vector<std::thread> threads;
    std::vector<int> faults(4, 0);
    for (int id = 0; id < 4; ++id) {
        threads.emplace_back([&, id] {
            for (int k = 0; k < 3000; ++k) {
                const std::size_t bytes = sizes[(k + id) % 2];
                auto* words = static_cast<std::uint64_t*>(rb::take(bytes));
                const std::size_t n = bytes / sizeof(std::uint64_t);
                const std::uint64_t mark = (static_cast<std::uint64_t>(id) << 32) | k;
                words[0] = mark;
                words[n / 2] = mark;
                words[n - 1] = mark;
                std::this_thread::yield();
                if (words[0] != mark || words[n / 2] != mark || words[n - 1] != mark) ++faults[id];
                rb::give(words, bytes);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int id = 0; id < 4; ++id) EXPECT_EQ(faults[id], 0) << "thread " << id;
    EXPECT_LE(rb::held_bytes(), rb::kMaxHeldBytes);
}

// A program that simulates in a loop gets the pages of the previous result
// back instead of new ones from the system; the values are its own.
TEST_F(RecycledBlocks, ASimulationLoopReusesTheResultMemory) {
    const Model model = solver_testing::load_model(solver_testing::kDecay);
    std::vector<double> t(rb::kMinBytes / sizeof(double) + 1);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = 1e-3 * static_cast<double>(i);
    std::vector<double> x0 = {1.0};
    SolverOptions options;  // states and times only: two blocks of one size
    options.record_energy = false;
    std::vector<const double*> first_blocks;
    double first_last = 0.0;
    {
        auto r = simulate(model, x0, t, InputSeries{}, SolverMethod::Euler, options);
        ASSERT_TRUE(r.ok());
        // t and x have the same size here, so either may get either block.
        first_blocks = {r->t.data(), r->x.data()};
        first_last = r->x.back();
    }
    x0[0] = 2.0;
    auto r = simulate(model, x0, t, InputSeries{}, SolverMethod::Euler, options);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE((r->t.data() == first_blocks[0] && r->x.data() == first_blocks[1]) ||
                (r->t.data() == first_blocks[1] && r->x.data() == first_blocks[0]));
    EXPECT_EQ(values(r->t), t);
    EXPECT_EQ(r->x.front(), 2.0);
    EXPECT_EQ(r->x.back(), 2.0 * first_last);
}

}  // namespace
}  // namespace velmo
