// Writer: exact compact text for read documents and for values built by hand,
// and doubles that read back bit for bit.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "json/json_value.hpp"
#include "named_cases.hpp"

namespace velmo::json {
namespace {

using namespace std::string_literals;

using velmo::named_cases::case_name;

// ---------------------------------------------------------------------------
// Read, then write back.

struct RewriteCase {
    // Becomes part of a GoogleTest test name through case_name, so keep it unique within the table
    // and made of letters, digits and underscores.
    std::string name;
    std::string text;
    // Differs from text wherever the input has spare blanks or another spelling: 1e2 is expected
    // back as 100.0.
    std::string expected;
};

class WriterRewriteTest : public testing::TestWithParam<RewriteCase> {};

// Parses and writes twice. The first pass checks the exact spelling, the second that this spelling
// is a fixed point: 0.10 becomes 0.1, and 0.1 must stay 0.1.
TEST_P(WriterRewriteTest, CompactText) {
    const RewriteCase& c = GetParam();
    const auto result = parse(c.text);
    // Fatal, because the next statement dereferences the result.
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    const std::string written = write_compact(*result);
    // Not fatal, so a wrong spelling still goes through the second pass and both findings are
    // reported.
    EXPECT_EQ(written, c.expected);
    // What the writer produces reads back to the same text.
    const auto again = parse(written);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    // Compared with the first output, not with c.text, which need not be in compact form.
    EXPECT_EQ(write_compact(*again), written);
}

// The number rows fix how kinds survive a rewrite. An integral double keeps a ".0", so 5.0 does
// not turn into the integer 5, and -0 comes back as -0.0 with its sign. The doubles here take the
// shorter of fixed and exponent notation: -2.5e-3 gives -0.0025, while 1e300 gives 1e+300.
INSTANTIATE_TEST_SUITE_P(
    Json, WriterRewriteTest,
    testing::Values(
        RewriteCase{"null", " null ", "null"},
        RewriteCase{"true", "true", "true"},
        RewriteCase{"false", "false", "false"},
        RewriteCase{"unsigned", "42", "42"},
        RewriteCase{"unsigned_max", "18446744073709551615", "18446744073709551615"},
        RewriteCase{"signed", "-7", "-7"},
        RewriteCase{"signed_min", "-9223372036854775808", "-9223372036854775808"},
        RewriteCase{"integral_double", "5.0", "5.0"},
        RewriteCase{"integral_from_exponent", "1e2", "100.0"},
        RewriteCase{"minus_zero", "-0", "-0.0"},
        RewriteCase{"half", "0.5", "0.5"},
        RewriteCase{"tenth", "0.10", "0.1"},
        RewriteCase{"negative_fraction", "-2.5e-3", "-0.0025"},
        RewriteCase{"large_exponent", "1e300", "1e+300"},
        RewriteCase{"small_exponent", "1e-7", "1e-07"},
        // An integral double in fixed notation is spelled with its exact digits.
        RewriteCase{"integer_beyond_unsigned", "18446744073709551616", "18446744073709551616.0"},
        RewriteCase{"string", R"("abc")", R"("abc")"},
        RewriteCase{"string_escapes", R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        RewriteCase{"control_escapes", R"("\u0000\u0001\u001F\u000b")",
                    R"("\u0000\u0001\u001f\u000b")"},
        RewriteCase{"non_ascii_written_raw", R"("\u00e9\uD83D\uDE00\u007f")",
                    "\"\xC3\xA9\xF0\x9F\x98\x80\x7F\""},
        RewriteCase{"empty_array", "[ ]", "[]"},
        RewriteCase{"empty_object", "{ }", "{}"},
        RewriteCase{"array", "[ 1 , -2 , 3.5 , \"x\" , null ]", R"([1,-2,3.5,"x",null])"},
        RewriteCase{"nested_empty", "[[],{},[[]]]", "[[],{},[[]]]"},
        RewriteCase{"object_in_document_order", "{ \"b\" : 1 , \"a\" : [ true , {} ] }",
                    R"({"b":1,"a":[true,{}]})"},
        RewriteCase{"duplicate_keys_kept", R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
        RewriteCase{"escaped_key", R"({"k\"\n":0})", R"({"k\"\n":0})"},
        RewriteCase{"node", R"([ "add" , ["const", 1.0] , ["ref", -0] ])",
                    R"(["add",["const",1.0],["ref",-0.0]])"}),
    case_name<RewriteCase>);

TEST(WriterRewrite, DeepestAcceptedDocument) {
    std::string text;
    // 127 nested arrays, the innermost empty. With only brackets in the text, the compact form
    // equals the input, and a reader that stopped at a lower depth would fail the parse below.
    for (int k = 0; k < 127; ++k) text += "[";
    for (int k = 0; k < 127; ++k) text += "]";
    const auto result = parse(text);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(write_compact(*result), text);
}

// ---------------------------------------------------------------------------
// Values built by hand, including some the reader never produces.

struct BuiltCase {
    std::string name;
    Value value;
    std::string expected;
};

class WriterBuiltTest : public testing::TestWithParam<BuiltCase> {};

// Writes only, with no read back, since some of these values do not survive it: an infinity is
// written as null.
TEST_P(WriterBuiltTest, CompactText) {
    const BuiltCase& c = GetParam();
    EXPECT_EQ(write_compact(c.value), c.expected);
}

std::vector<BuiltCase> built_cases() {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    Array items;
    // One number of each kind, so the array shows them side by side: signed -5, unsigned 0 without
    // a fraction, and double 2.0 with one.
    items.push_back(Value::signed_int(-5));
    items.push_back(Value::unsigned_int(0));
    items.push_back(Value::number(2.0));
    Object members;
    members.emplace_back("z", Value::boolean(true));
    // Copies items instead of moving it, because the "array" row below uses it again.
    members.emplace_back("a", Value::array(items));
    // The string with a NUL needs the s suffix: from a plain literal, a std::string would end at
    // the first NUL and hold just "a". 1e+21 gets no ".0", as its exponent already marks it as a
    // double, whereas -3.0 needs one.
    return {
        {"default_is_null", Value(), "null"},
        {"null", Value::null(), "null"},
        {"infinity", Value::number(kInf), "null"},
        {"negative_infinity", Value::number(-kInf), "null"},
        {"nan", Value::number(std::numeric_limits<double>::quiet_NaN()), "null"},
        {"signed", Value::signed_int(-5), "-5"},
        {"double_integral", Value::number(-3.0), "-3.0"},
        {"double_large_integral", Value::number(1e21), "1e+21"},
        {"double_third", Value::number(1.0 / 3.0), "0.3333333333333333"},
        {"empty_string", Value::string(""), R"("")"},
        {"string_with_nul", Value::string("a\0b"s), R"("a\u0000b")"},
        {"string_all_named_escapes", Value::string("\"\\\n\r\t\b\f"), R"("\"\\\n\r\t\b\f")"},
        {"string_other_controls", Value::string("\x01\x1f\x0b"), R"("\u0001\u001f\u000b")"},
        {"string_slash_not_escaped", Value::string("a/b"), R"("a/b")"},
        {"array", Value::array(items), "[-5,0,2.0]"},
        {"object", Value::object(members), R"({"z":true,"a":[-5,0,2.0]})"},
    };
}

// Each element of the returned vector becomes its own test, so a new row in built_cases() is
// enough to add one.
INSTANTIATE_TEST_SUITE_P(Json, WriterBuiltTest, testing::ValuesIn(built_cases()),
                         case_name<BuiltCase>);

// ---------------------------------------------------------------------------
// Doubles read back bit for bit, and stay doubles.

struct DoubleCase {
    std::string name;
    double d;
};

class WriterDoubleTest : public testing::TestWithParam<DoubleCase> {};

TEST_P(WriterDoubleTest, ReadsBackTheSameDouble) {
    const DoubleCase& c = GetParam();
    // Infinities and NaN have no place in this table: they are written as null, which would fail
    // the kind check below.
    const std::string text = write_compact(Value::number(c.d));
    const auto back = parse(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().to_string();
    // Catches a lost fraction: if 1.0 were written as 1, it would read back as an integer with an
    // equal value. Fatal, since as_double() is called next.
    ASSERT_EQ(back->kind(), Kind::Double) << text;
    // Compares bit patterns because == treats -0.0 and 0.0 as equal and would miss a dropped sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->as_double()), std::bit_cast<std::uint64_t>(c.d))
        << text;
}

// Rows sit at the edges of the format: 2^53 + 2 lies where neighbouring doubles are 2 apart, and
// 2^64 is one past the largest 64-bit unsigned integer. min() is the smallest positive normal
// double, so the most negative value has to come from lowest().
INSTANTIATE_TEST_SUITE_P(
    Json, WriterDoubleTest,
    testing::Values(DoubleCase{"zero", 0.0}, DoubleCase{"minus_zero", -0.0},
                    DoubleCase{"one", 1.0}, DoubleCase{"tenth", 0.1},
                    DoubleCase{"third", 1.0 / 3.0}, DoubleCase{"minus_two_thirds", -2.0 / 3.0},
                    DoubleCase{"two_pow_53_plus_two", 9007199254740994.0},
                    DoubleCase{"two_pow_64", 0x1p64}, DoubleCase{"ten_pow_16", 1e16},
                    DoubleCase{"largest_finite", std::numeric_limits<double>::max()},
                    DoubleCase{"lowest_finite", std::numeric_limits<double>::lowest()},
                    DoubleCase{"smallest_normal", std::numeric_limits<double>::min()},
                    DoubleCase{"smallest_subnormal", std::numeric_limits<double>::denorm_min()},
                    DoubleCase{"negative_tiny", -1.5e-300},
                    DoubleCase{"ordinary", 123456.789}),
    case_name<DoubleCase>);

}  // namespace
}  // namespace velmo::json
