/*
 * Checks that fill puts its arguments into the {} places of a message from left to right, turning
 * numbers into text as it goes.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/messages.hpp"

namespace velmo::messages {
namespace {

TEST(Messages, FillPutsEachArgumentInItsPlaceInOrder) {
    EXPECT_EQ(fill(kOperandCount, std::string("pw"), std::size_t{3}, 2),
              "pw expects 3 operand(s), got 2");
    EXPECT_EQ(fill(kGridNotIncreasing, 2, "0.5", std::uint64_t{1}, "-0."),
              "the time grid must be strictly increasing (t[2] = 0.5 after t[1] = -0.)");
    // This is the largest 64-bit unsigned value; passing through a signed type would print it as
    // -1.
    EXPECT_EQ(fill(kTooManyInputs, std::uint64_t{18446744073709551615u}),
              "n_inputs 18446744073709551615 is too large");
    // Braces in an argument are text, not places.
    EXPECT_EQ(fill(kExpectedList, "{}"), "expected a list, got {}");
    EXPECT_EQ(fill(kMissingList, ""), "missing list ");
}

TEST(Messages, FillKeepsATextWithoutPlacesOrArgumentsAsWritten) {
    EXPECT_EQ(fill(kCancelled), "the integration was cancelled");
    // A place without an argument stays as {}, and an argument without a place is dropped.
    EXPECT_EQ(fill(kBatchSizes, 4), "4 initial states but {} parameter sets");
    EXPECT_EQ(fill(kStepCollapsed, 1), std::string(kStepCollapsed));
}

}  // namespace
}  // namespace velmo::messages
