// Method and interpolation names, error texts and the number formats used in them.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <limits>
#include <string>

#include "solver/number_format.hpp"
#include "solver/sim_error.hpp"
#include "solver/solver_types.hpp"

namespace velmo {
namespace {

// NaN never compares equal to itself, so the cases built on this constant check the text it
// produces, not the value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- method names

struct MethodNameCase {
    std::string name;
    // Several spellings may share one method, so the canonical name is kept apart from the name
    // that is parsed: "adaptive" gives Rk45, which prints as "rk45".
    SolverMethod method;
    const char* canonical;
};

class MethodNameTest : public ::testing::TestWithParam<MethodNameCase> {};

// Goes from name to method and back to a name. The ASSERT ends the test before a failed result is
// dereferenced, and EXPECT_STREQ compares characters where EXPECT_EQ would compare the addresses
// of two C strings.
TEST_P(MethodNameTest, ParsesToMethodAndCanonicalName) {
    const auto& c = GetParam();
    auto parsed = parse_solver_method(c.name);
    ASSERT_TRUE(parsed.ok()) << parsed.error().display();
    EXPECT_EQ(*parsed, c.method);
    EXPECT_STREQ(solver_method_name(*parsed), c.canonical);
}

// Seven spellings reach four methods. "auto" and "implicit_midpoint" are aliases of Midpoint, so
// printing the parsed method gives "midpoint" and not the spelling that was typed.
INSTANTIATE_TEST_SUITE_P(
    AcceptedNames, MethodNameTest,
    ::testing::Values(MethodNameCase{"euler", SolverMethod::Euler, "euler"},
                      MethodNameCase{"rk4", SolverMethod::Rk4, "rk4"},
                      MethodNameCase{"rk45", SolverMethod::Rk45, "rk45"},
                      MethodNameCase{"adaptive", SolverMethod::Rk45, "rk45"},
                      MethodNameCase{"midpoint", SolverMethod::Midpoint, "midpoint"},
                      MethodNameCase{"auto", SolverMethod::Midpoint, "midpoint"},
                      MethodNameCase{"implicit_midpoint", SolverMethod::Midpoint, "midpoint"}));

// Pins the numeric value of each enumerator, so inserting or reordering one fails here even where
// the code that uses the names still compiles.
TEST(SolverMethodTest, CodesFollowTheDeclaredOrder) {
    EXPECT_EQ(static_cast<int>(SolverMethod::Euler), 0);
    EXPECT_EQ(static_cast<int>(SolverMethod::Rk4), 1);
    EXPECT_EQ(static_cast<int>(SolverMethod::Rk45), 2);
    EXPECT_EQ(static_cast<int>(SolverMethod::Midpoint), 3);
    EXPECT_EQ(static_cast<int>(InputInterp::Hold), 0);
    EXPECT_EQ(static_cast<int>(InputInterp::Linear), 1);
}

// A rejected name is echoed as a quoted literal inside the message.
struct UnknownNameCase {
    // The label becomes part of the test's name, which the rejected name itself could not do: it
    // may be empty or hold control characters.
    std::string label;
    std::string name;
    // Expected literal with its surrounding quotes, exactly as it appears in the message.
    std::string quoted;
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within an instantiation, so a new case must bring a label of that form.
std::string case_label(const ::testing::TestParamInfo<UnknownNameCase>& info) {
    return info.param.label;
}

const UnknownNameCase kUnknownNames[] = {
    {"UpperCase", "RK4", R"("RK4")"},
    {"Empty", "", R"("")"},
    {"Capitalised", "Euler", R"("Euler")"},
    {"LeadingBlank", " euler", R"(" euler")"},
    {"Quote", "a\"b", R"("a\"b")"},
    {"Backslash", "a\\b", R"("a\\b")"},
    {"TabCrLf", "a\tb\rc\nd", R"("a\tb\rc\nd")"},
    {"Nul", std::string("x\0y", 3), R"("x\0y")"},
    {"ControlChar", "\x01", R"("\u{1}")"},
    {"Escape", "\x1b[0m", R"("\u{1b}[0m")"},
    {"Delete", "\x7f", R"("\u{7f}")"},
    {"C1Control", "\xc2\x85", R"("\u{85}")"},
    {"ZeroWidthSpace", "a\xe2\x80\x8b", R"("a\u{200b}")"},
    {"ByteOrderMark", "\xef\xbb\xbfrk4", R"("\u{feff}rk4")"},
    {"LineSeparator", "\xe2\x80\xa8", R"("\u{2028}")"},
    {"PrivateUse", "\xf3\xb0\x80\x80", R"("\u{f0000}")"},
    {"PrintableAccent", "r\xc3\xa9k", "\"r\xc3\xa9k\""},
    {"PrintableCjk", "\xe6\xac\xa7", "\"\xe6\xac\xa7\""},
    {"SingleQuoteKept", "it's", R"("it's")"},
    {"InvalidUtf8", "a\xff", "\"a\xef\xbf\xbd\""},
    {"TruncatedUtf8", "\xc3", "\"\xef\xbf\xbd\""},
};

class UnknownMethodTest : public ::testing::TestWithParam<UnknownNameCase> {};

// Compares the whole message, so a change to the wording or to the list of choices fails every
// case. That list holds the four canonical names and leaves out aliases such as "auto".
TEST_P(UnknownMethodTest, MessageQuotesTheName) {
    const auto& c = GetParam();
    auto parsed = parse_solver_method(c.name);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), SimError::Kind::UnknownName);
    EXPECT_EQ(parsed.error().display(),
              "unknown solver " + c.quoted + "; choose euler, rk4, rk45 or midpoint");
}

INSTANTIATE_TEST_SUITE_P(RejectedNames, UnknownMethodTest, ::testing::ValuesIn(kUnknownNames),
                         case_label);

class UnknownInterpTest : public ::testing::TestWithParam<UnknownNameCase> {};

// Same check for the other parser. Its message offers hold and linear only, although "zoh" and
// "previous" parse as well.
TEST_P(UnknownInterpTest, MessageQuotesTheName) {
    const auto& c = GetParam();
    auto parsed = parse_input_interp(c.name);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), SimError::Kind::UnknownName);
    EXPECT_EQ(parsed.error().display(),
              "unknown input interpolation " + c.quoted + "; choose hold or linear");
}

// A valid method name is still unknown here, and "hold\n" shows that input is not trimmed before
// the lookup; the escape makes the stray newline visible in the message.
INSTANTIATE_TEST_SUITE_P(
    RejectedNames, UnknownInterpTest,
    ::testing::Values(UnknownNameCase{"CapitalL", "Linear", R"("Linear")"},
                      UnknownNameCase{"Empty", "", R"("")"},
                      UnknownNameCase{"MethodName", "rk4", R"("rk4")"},
                      UnknownNameCase{"TrailingNewline", "hold\n", R"("hold\n")"}),
    case_label);

struct InterpNameCase {
    std::string name;
    InputInterp interp;
};

class InterpNameTest : public ::testing::TestWithParam<InterpNameCase> {};

TEST_P(InterpNameTest, Parses) {
    auto parsed = parse_input_interp(GetParam().name);
    ASSERT_TRUE(parsed.ok()) << parsed.error().display();
    EXPECT_EQ(*parsed, GetParam().interp);
}

// Three spellings give Hold and only one gives Linear.
INSTANTIATE_TEST_SUITE_P(AcceptedNames, InterpNameTest,
                         ::testing::Values(InterpNameCase{"hold", InputInterp::Hold},
                                           InterpNameCase{"zoh", InputInterp::Hold},
                                           InterpNameCase{"previous", InputInterp::Hold},
                                           InterpNameCase{"linear", InputInterp::Linear}));

// ---------------------------------------------------------------- error texts

struct DisplayCase {
    std::string label;
    SimError error;
    SimError::Kind kind;
    // True for the input group, false for the numerical one; the test derives both expectations
    // from this flag.
    bool input_group;
    std::string text;
};

class SimErrorDisplayTest : public ::testing::TestWithParam<DisplayCase> {};

// Each error must belong to exactly one group: the numerical flag is expected to be the opposite
// of the input flag.
TEST_P(SimErrorDisplayTest, KindGroupAndText) {
    const auto& c = GetParam();
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.is_input_error(), c.input_group);
    EXPECT_EQ(c.error.is_numerical_error(), !c.input_group);
    EXPECT_EQ(c.error.display(), c.text);
}

// Malformed puts a prefix before its text, while InvalidInput and UnknownName show theirs
// unchanged. Times appear without an exponent or needless decimals: 3.0 prints as 3 and 1e-7 as
// 0.0000001. Negative zero keeps its sign and a NaN time is still printed.
INSTANTIATE_TEST_SUITE_P(
    Variants, SimErrorDisplayTest,
    ::testing::Values(
        DisplayCase{"Malformed", SimError::malformed("rhs length differs from n_states"),
                    SimError::Kind::Malformed, true,
                    "malformed model: rhs length differs from n_states"},
        DisplayCase{"InvalidInput", SimError::invalid_input("the time grid needs at least two points"),
                    SimError::Kind::InvalidInput, true, "the time grid needs at least two points"},
        DisplayCase{"NoConvergenceFraction",
                    SimError::no_convergence(0.25, "the Newton iteration matrix is singular"),
                    SimError::Kind::NoConvergence, false,
                    "the implicit step at t = 0.25 did not converge: the Newton iteration matrix "
                    "is singular"},
        DisplayCase{"NoConvergenceIntegral", SimError::no_convergence(3.0, "why"),
                    SimError::Kind::NoConvergence, false,
                    "the implicit step at t = 3 did not converge: why"},
        DisplayCase{"NonFiniteSmallTime", SimError::non_finite("the state", 1e-7),
                    SimError::Kind::NonFinite, false,
                    "the state became non-finite at t = 0.0000001"},
        DisplayCase{"NonFiniteNegativeZero", SimError::non_finite("the Newton residual", -0.0),
                    SimError::Kind::NonFinite, false,
                    "the Newton residual became non-finite at t = -0"},
        DisplayCase{"NonFiniteNaNTime", SimError::non_finite("the error estimate", kNaN),
                    SimError::Kind::NonFinite, false,
                    "the error estimate became non-finite at t = NaN"},
        DisplayCase{"UnknownName", SimError::unknown_name("unknown solver \"x\""),
                    SimError::Kind::UnknownName, true, "unknown solver \"x\""}),
    [](const auto& info) { return info.param.label; });

// Pins the numeric codes, so a new kind can only go after the last one without failing here.
TEST(SimErrorTest, KindCodesFollowTheDeclaredOrder) {
    EXPECT_EQ(static_cast<int>(SimError::Kind::Malformed), 0);
    EXPECT_EQ(static_cast<int>(SimError::Kind::InvalidInput), 1);
    EXPECT_EQ(static_cast<int>(SimError::Kind::NoConvergence), 2);
    EXPECT_EQ(static_cast<int>(SimError::Kind::NonFinite), 3);
    EXPECT_EQ(static_cast<int>(SimError::Kind::UnknownName), 4);
}

// text() returns just the reason or quantity handed to the factory, not the sentence that
// display() builds around it.
TEST(SimErrorTest, PayloadIsKept) {
    const SimError nc = SimError::no_convergence(1.5, "reason");
    EXPECT_EQ(nc.text(), "reason");
    EXPECT_EQ(nc.time(), 1.5);
    const SimError nf = SimError::non_finite("the state", 2.5);
    EXPECT_EQ(nf.text(), "the state");
    EXPECT_EQ(nf.time(), 2.5);
}

// ---------------------------------------------------------------- numbers

struct FixedCase {
    double value;
    std::string text;
};

class FormatFixedTest : public ::testing::TestWithParam<FixedCase> {};

// Compares text because 0.0 and -0.0 are equal as doubles but must print differently.
TEST_P(FormatFixedTest, ShortestWithoutExponent) {
    EXPECT_EQ(format_fixed(GetParam().value), GetParam().text);
}

// The extremes show the padding: the largest double has 17 digits followed by 292 zeros, and the
// smallest has 323 zeros after the point before its 5. The sign of a NaN is dropped, that of an
// infinity is kept.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatFixedTest,
    ::testing::Values(FixedCase{0.25, "0.25"}, FixedCase{0.5, "0.5"}, FixedCase{3.0, "3"},
                      FixedCase{2.0, "2"}, FixedCase{0.0, "0"}, FixedCase{-0.0, "-0"},
                      FixedCase{-2.5, "-2.5"}, FixedCase{1e-7, "0.0000001"},
                      FixedCase{2.5e-5, "0.000025"}, FixedCase{0.1 + 0.2, "0.30000000000000004"},
                      FixedCase{123456.789, "123456.789"},
                      FixedCase{1e21, "1" + std::string(21, '0')},
                      FixedCase{1e22, "1" + std::string(22, '0')},
                      // above 2^53: the shortest round-trip digits, padded with zeros,
                      // not the exact binary value
                      FixedCase{1e23, "1" + std::string(23, '0')},
                      FixedCase{1152921504606846976.0, "1152921504606847000"},  // 2^60
                      FixedCase{1.2345678901234568e20, "123456789012345680000"},
                      FixedCase{1e300, "1" + std::string(300, '0')},
                      FixedCase{9007199254740994.0, "9007199254740994"},
                      FixedCase{1000000000000000.5, "1000000000000000.5"},
                      FixedCase{100.0, "100"}, FixedCase{1234.5, "1234.5"},
                      FixedCase{0.001, "0.001"}, FixedCase{-0.000123, "-0.000123"},
                      FixedCase{1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
                      FixedCase{5e-324, "0." + std::string(323, '0') + "5"},
                      FixedCase{kNaN, "NaN"}, FixedCase{-kNaN, "NaN"}, FixedCase{kInf, "inf"},
                      FixedCase{-kInf, "-inf"}));

TEST(FormatFixedTest, ReadsBackAsTheSameDouble) {
    // Sweep bit patterns over the whole exponent range.
    std::mt19937_64 rng(12345);
    // The loop header has no increment because only finite values count towards the 20000; skipped
    // draws are replaced by further ones.
    for (int checked = 0; checked < 20000;) {
        // Reinterpreting 64 random bits reaches tiny, huge and negative values alike, which a
        // uniform draw from a numeric range would hardly do.
        const double v = std::bit_cast<double>(rng());
        if (!std::isfinite(v)) continue;
        const std::string text = format_fixed(v);
        ASSERT_EQ(std::string::npos, text.find_first_of("eE")) << text;
        double back = 0;
        // If parsing fails, back stays 0 and the comparison below reports it for any v other than
        // positive zero.
        std::from_chars(text.data(), text.data() + text.size(), back);
        // Comparing bits also catches a lost sign on zero, which == would let through.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(back)) << text;
        ++checked;
    }
}

struct ExponentCase {
    double value;
    // Number of digits after the point; the one before it is not counted.
    int digits;
    std::string text;
};

class FormatExponentTest : public ::testing::TestWithParam<ExponentCase> {};

TEST_P(FormatExponentTest, FixedDigits) {
    EXPECT_EQ(format_exponent(GetParam().value, GetParam().digits), GetParam().text);
}

// The exponent has no plus sign and no padding. With 3 digits 0.000123456 is 1.23456e-4 and rounds
// to 1.235e-4, while 9.9996 rounds up to 10.000 and must be rewritten as 1.000e1. Digits come from
// the exact binary value, so 5e-324 gives 4.941e-324 here although format_fixed ends it in a
// single 5. NaN and infinities ignore the digit count.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatExponentTest,
    ::testing::Values(ExponentCase{0.000123456, 3, "1.235e-4"}, ExponentCase{1e-10, 1, "1.0e-10"},
                      ExponentCase{5.0, 3, "5.000e0"}, ExponentCase{0.0, 3, "0.000e0"},
                      ExponentCase{-1500.0, 3, "-1.500e3"},
                      // rounding that carries into the exponent
                      ExponentCase{9.9996, 3, "1.000e1"}, ExponentCase{9.96, 1, "1.0e1"},
                      ExponentCase{0.5, 1, "5.0e-1"}, ExponentCase{12345.678, 3, "1.235e4"},
                      ExponentCase{1e300, 1, "1.0e300"}, ExponentCase{5e-324, 3, "4.941e-324"},
                      ExponentCase{123.4500001, 3, "1.235e2"}, ExponentCase{kNaN, 3, "NaN"},
                      ExponentCase{kInf, 3, "inf"}, ExponentCase{-kInf, 1, "-inf"}));

}  // namespace
}  // namespace velmo
