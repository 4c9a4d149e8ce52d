// Reader: accepted documents, number kinds, string decoding, and every error
// message the reader can produce with its exact line and column.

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

// Joins copies of a piece, which keeps deeply nested or very long inputs readable in the tables;
// zero times gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int k = 0; k < times; ++k) out += piece;
    return out;
}

using velmo::named_cases::case_name;

// ---------------------------------------------------------------------------
// Errors: message and position.

struct ErrorCase {
    // Becomes the suffix of the test's name, so it must be unique within its table and use only
    // letters, digits and underscores, as googletest demands.
    std::string name;
    // A std::string rather than a C string, because one input holds a NUL byte that must reach the
    // reader.
    std::string text;
    std::string expected;  // ParseError::to_string()
};

// Lines count from 1, and a column is the number of bytes on the line up to and including the
// offending one. In "[1,]" the bracket is the fourth byte, hence column 4. When the text ends too
// early, the column is the count of bytes already on the last line: 1 for "{", and 0 for an empty
// text or right after a line feed.
std::vector<ErrorCase> error_cases() {
    // The nesting columns follow from the length of the repeated piece. Each {"a": takes 5 bytes,
    // so the 128th brace is at 127 * 5 + 1 = 636. Each [{"k": takes 6 bytes and opens two
    // containers, so the 128th is the brace of the 64th piece, at 63 * 6 + 2 = 380. Overflow
    // depends on the value, not on the exponent alone: 0.0001e313 is 1e309 and too large, although
    // its mantissa is small.
    return {
        // Positions worked through in the loading contract.
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"lone_open_brace", "{", "EOF while parsing an object at line 1 column 1"},
        {"array_trailing_comma", "[1,]", "trailing comma at line 1 column 4"},
        {"value_after_object", "{} x", "trailing characters at line 1 column 4"},
        {"missing_colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"leading_zero", "01", "invalid number at line 1 column 2"},

        // Whitespace and where the end of the text is reported.
        {"only_whitespace", " \t\n ", "EOF while parsing a value at line 2 column 1"},
        {"bom_is_not_whitespace", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"vertical_tab_is_not_whitespace", "[1,\v2]", "expected value at line 1 column 4"},
        {"form_feed_is_not_whitespace", "\f1", "expected value at line 1 column 1"},

        // Arrays.
        {"lone_open_bracket", "[", "EOF while parsing a list at line 1 column 1"},
        {"open_bracket_then_newline", "[ \n", "EOF while parsing a list at line 2 column 0"},
        {"array_eof_after_value", "[1", "EOF while parsing a list at line 1 column 2"},
        {"array_eof_after_comma", "[1,", "EOF while parsing a value at line 1 column 3"},
        {"array_missing_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"array_closed_by_brace", "[1}", "expected `,` or `]` at line 1 column 3"},
        {"array_literal_suffix", "[truex]", "expected `,` or `]` at line 1 column 6"},
        {"array_trailing_comma_newline", "[1, \n ]", "trailing comma at line 2 column 2"},
        {"array_starts_with_brace", "[}", "expected value at line 1 column 2"},
        {"array_leading_comma", "[,1]", "expected value at line 1 column 2"},

        // Objects.
        {"object_eof_after_key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {"object_eof_after_colon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {"object_eof_after_value", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {"object_eof_after_comma", R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {"object_eof_in_key", R"({"ab)", "EOF while parsing a string at line 1 column 4"},
        {"object_number_key", R"({1:2})", "key must be a string at line 1 column 2"},
        {"object_bare_key", R"({a:1})", "key must be a string at line 1 column 2"},
        {"object_number_key_after_comma", R"({"a":1,2})", "key must be a string at line 1 column 8"},
        {"object_trailing_comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"object_missing_comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"object_closed_by_bracket", R"({"a":1])", "expected `,` or `}` at line 1 column 7"},
        {"object_missing_value", R"({"a":})", "expected value at line 1 column 6"},

        // Literals.
        {"null_cut_short", "nul", "EOF while parsing a value at line 1 column 3"},
        {"null_wrong_byte", "nulL", "expected ident at line 1 column 4"},
        {"true_wrong_byte", "trUe", "expected ident at line 1 column 3"},
        {"false_cut_short_in_array", "[fals", "EOF while parsing a value at line 1 column 5"},
        {"false_wrong_last_byte", "falsy", "expected ident at line 1 column 5"},
        {"null_with_suffix", "nullx", "trailing characters at line 1 column 5"},
        {"unknown_byte", "x", "expected value at line 1 column 1"},
        {"plus_sign", "+1", "expected value at line 1 column 1"},
        {"leading_point", ".5", "expected value at line 1 column 1"},

        // Numbers.
        {"minus_alone", "-", "EOF while parsing a value at line 1 column 1"},
        {"minus_letter", "-a", "invalid number at line 1 column 2"},
        {"minus_in_array", "[-]", "invalid number at line 1 column 3"},
        {"minus_leading_zero", "-01", "invalid number at line 1 column 3"},
        {"double_zero", "00", "invalid number at line 1 column 2"},
        {"point_at_end", "1.", "EOF while parsing a value at line 1 column 2"},
        {"point_then_letter", "1.x", "invalid number at line 1 column 3"},
        {"point_then_exponent", "1.e5", "invalid number at line 1 column 3"},
        {"point_in_array", "[1.]", "invalid number at line 1 column 4"},
        {"exponent_at_end", "1e", "EOF while parsing a value at line 1 column 2"},
        {"exponent_sign_at_end", "1e+", "EOF while parsing a value at line 1 column 3"},
        {"exponent_without_digits", "1e+x", "invalid number at line 1 column 4"},
        {"exponent_two_signs", "1E+-1", "invalid number at line 1 column 4"},
        {"second_point", "1.5.3", "trailing characters at line 1 column 4"},
        {"hex_number", "0x10", "trailing characters at line 1 column 2"},

        // Overflow is reported one past the number's last byte.
        {"overflow", "1e400", "number out of range at line 1 column 5"},
        {"overflow_negative", "-1e400", "number out of range at line 1 column 6"},
        {"overflow_in_array", "[1e400]", "number out of range at line 1 column 6"},
        {"overflow_second_line", "[\n  1e400]", "number out of range at line 2 column 7"},
        {"overflow_just_above_max", "1.7976931348623159e308",
         "number out of range at line 1 column 22"},
        {"overflow_huge_exponent", "1e99999999999999999999",
         "number out of range at line 1 column 22"},
        {"overflow_small_mantissa", "0.0001e313", "number out of range at line 1 column 10"},
        {"overflow_long_integer", "1" + repeat("0", 400),
         "number out of range at line 1 column 401"},

        // Strings and escapes.
        {"string_eof", R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"string_eof_after_backslash", R"("\)", "EOF while parsing a string at line 1 column 2"},
        {"unknown_escape", R"("\x")", "invalid escape at line 1 column 3"},
        {"upper_case_u_escape", R"("\U0041")", "invalid escape at line 1 column 3"},
        {"hex_escape_cut_short", R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {"hex_escape_bad_digit", R"("\u12G4")", "invalid escape at line 1 column 6"},
        {"trailing_surrogate_alone", R"("\uDC00")",
         "lone leading surrogate in hex escape at line 1 column 7"},
        {"trailing_surrogate_alone_lower", R"("a\udfff")",
         "lone leading surrogate in hex escape at line 1 column 8"},
        {"leading_surrogate_then_quote", R"("\uD800")",
         "unexpected end of hex escape at line 1 column 8"},
        {"leading_surrogate_then_byte", R"("\uD800x")",
         "unexpected end of hex escape at line 1 column 8"},
        {"leading_surrogate_then_other_escape", R"("\uD800\n")",
         "unexpected end of hex escape at line 1 column 9"},
        {"leading_surrogate_at_end", R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
        {"leading_surrogate_backslash_at_end", R"("\uD800\)",
         "EOF while parsing a string at line 1 column 8"},
        {"leading_surrogate_then_plain_escape", R"("\uD800\u0041")",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"two_leading_surrogates", R"("\uD800\uD800")",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"leading_surrogate_then_short_escape", R"("\uD800\u00")",
         "EOF while parsing a string at line 1 column 12"},
        {"leading_surrogate_then_bad_hex", R"("\uD800\u00G0")",
         "invalid escape at line 1 column 12"},
        {"control_byte", "\"a\x01" "b\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"control_nul", "\"\0\""s,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"control_tab", "\"\t\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"control_1f", "\"\x1f\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"control_in_key", "{\"a\x02\":1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        // The offending line feed itself starts the next line.
        {"control_line_feed", "\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},

        // After the top-level value.
        {"second_value", "1 2", "trailing characters at line 1 column 3"},
        {"extra_closer", "[] ]", "trailing characters at line 1 column 4"},
        {"after_string", R"("a"x)", "trailing characters at line 1 column 4"},
        {"after_blank_lines", "{}\n\n  x", "trailing characters at line 3 column 3"},

        // Lines count line feeds only; a carriage return is an ordinary column.
        {"crlf_lines", "[1,\r\n2,\r\n]", "trailing comma at line 3 column 1"},
        {"crlf_in_object", "{\r\n\"a\" 1}", "expected `:` at line 2 column 5"},
        {"lone_carriage_return", "[1,\r]", "trailing comma at line 1 column 5"},
        {"eof_on_second_line", "[1,\n2", "EOF while parsing a list at line 2 column 1"},
        // Columns count bytes, not characters.
        {"column_counts_utf8_bytes", "[\"\xC3\xA9\" x]", "expected `,` or `]` at line 1 column 7"},

        // Nesting: the 128th open array or object is refused at its bracket.
        {"arrays_128", repeat("[", 128), "recursion limit exceeded at line 1 column 128"},
        {"arrays_128_closed", repeat("[", 128) + repeat("]", 128),
         "recursion limit exceeded at line 1 column 128"},
        {"objects_128", repeat(R"({"a":)", 128), "recursion limit exceeded at line 1 column 636"},
        {"mixed_128", repeat(R"([{"k":)", 64), "recursion limit exceeded at line 1 column 380"},
        {"object_inside_127_arrays", repeat("[", 127) + "{}",
         "recursion limit exceeded at line 1 column 128"},
        {"arrays_128_one_per_line", repeat("[\n", 128),
         "recursion limit exceeded at line 128 column 1"},
    };
}

class ReaderErrorTest : public testing::TestWithParam<ErrorCase> {};

// Compares the formatted error, so message, line and column are checked at once.
TEST_P(ReaderErrorTest, ReportsMessageAndPosition) {
    const ErrorCase& c = GetParam();
    const auto result = parse(c.text);
    // Has to stop the test here, since an accepted document has no error to read below.
    ASSERT_FALSE(result.ok()) << "accepted: " << c.text;
    EXPECT_EQ(result.error().to_string(), c.expected);
}

// The generator names each test after its row, so a failure shows the case instead of an index.
INSTANTIATE_TEST_SUITE_P(Json, ReaderErrorTest, testing::ValuesIn(error_cases()),
                         case_name<ErrorCase>);

TEST(ReaderError, FieldsMatchTheFormattedText) {
    const auto result = parse("[\n1,\n]");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "trailing comma");
    EXPECT_EQ(result.error().line, 3u);
    EXPECT_EQ(result.error().column, 1u);
}

// ---------------------------------------------------------------------------
// Numbers: kind and exact value.

struct NumberCase {
    std::string name;
    std::string text;
    // Selects which of the three values below is compared; the other two stay zero and are
    // ignored.
    Kind kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    // Compared bit by bit, so -0.0 and 0.0 are different expectations.
    double d = 0.0;
};

// The three builders each fix the kind together with its value, so a row cannot name one kind and
// fill in the value of another.
NumberCase unsigned_case(std::string name, std::string text, std::uint64_t u) {
    return {std::move(name), std::move(text), Kind::Unsigned, u, 0, 0.0};
}
NumberCase signed_case(std::string name, std::string text, std::int64_t i) {
    return {std::move(name), std::move(text), Kind::Signed, 0, i, 0.0};
}
NumberCase double_case(std::string name, std::string text, double d) {
    return {std::move(name), std::move(text), Kind::Double, 0, 0, d};
}

// An integer without a sign is Unsigned as long as it fits 64 bits, and one with a minus is Signed
// down to -2^63. One step beyond either limit it becomes a Double instead of an error. A fraction
// or an exponent makes a Double even of a whole value such as 1.0 or 1e2, and -0 is a Double too,
// because no integer kind can hold its sign.
std::vector<NumberCase> number_cases() {
    // Taken from numeric_limits because C++ has no negative literals: 9223372036854775808 would be
    // read first, without its minus, and does not fit the signed type.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Near 2^53 = 9007199254740992 doubles are 2 apart. 9007199254740993 lies halfway and goes to
    // the even neighbour below, while ...995 goes to the even one above, 2^53 + 4. A single 1
    // after a thousand zeros lifts the first case off the tie and up to 2^53 + 2, so far digits
    // must not be dropped. Too small a value rounds to zero, keeping its sign, and is no error,
    // unlike one that is too large.
    return {
        unsigned_case("zero", "0", 0),
        unsigned_case("small", "42", 42),
        unsigned_case("surrounded_by_whitespace", " \r\n\t7 \n", 7),
        unsigned_case("unsigned_max", "18446744073709551615", 18446744073709551615u),
        double_case("unsigned_max_plus_one", "18446744073709551616", 0x1p64),
        signed_case("minus_one", "-1", -1),
        signed_case("signed_min_plus_one", "-9223372036854775807", kMin + 1),
        signed_case("signed_min", "-9223372036854775808", kMin),
        double_case("signed_min_minus_one", "-9223372036854775809", -0x1p63),
        double_case("long_integer", "123456789012345678901234567890",
                    123456789012345678901234567890.0),
        double_case("minus_zero", "-0", -0.0),
        double_case("minus_zero_fraction", "-0.0", -0.0),
        double_case("minus_zero_exponent", "-0e10", -0.0),
        double_case("zero_fraction", "0.0", 0.0),
        double_case("zero_huge_exponent", "0e99999999999999999999", 0.0),
        double_case("one_fraction", "1.0", 1.0),
        double_case("exponent", "1e2", 100.0),
        double_case("exponent_upper_plus", "1E+2", 100.0),
        double_case("exponent_negative", "25e-2", 0.25),
        double_case("fraction_and_exponent", "-123.456e1", -1234.56),
        double_case("tenth", "0.1", 0x1.999999999999ap-4),
        double_case("largest_subnormal", "2.2250738585072011e-308", 0x0.fffffffffffffp-1022),
        double_case("halfway_ties_to_even_down", "9007199254740993.0", 0x1p53),
        double_case("halfway_ties_to_even_up", "9007199254740995.0", 0x1.0000000000002p53),
        double_case("just_above_halfway_far_digit",
                    "9007199254740993." + repeat("0", 1000) + "1", 0x1.0000000000001p53),
        double_case("long_fraction", "0.1" + repeat("0", 3000), 0x1.999999999999ap-4),
        double_case("long_mantissa_negative_exponent", "1" + repeat("0", 400) + "e-400", 1.0),
        double_case("long_leading_zeros", "0." + repeat("0", 400) + "1e401", 1.0),
        double_case("largest_finite", "1.7976931348623157e308", 0x1.fffffffffffffp+1023),
        double_case("smallest_subnormal", "4.9e-324", 0x0.0000000000001p-1022),
        double_case("rounds_up_to_smallest_subnormal", "2.4703282292062328e-324",
                    0x0.0000000000001p-1022),
        double_case("underflow_rounds_to_zero", "2.4703282292062327e-324", 0.0),
        double_case("underflow", "1e-400", 0.0),
        double_case("underflow_negative", "-1e-400", -0.0),
        double_case("underflow_huge_exponent", "1e-99999999999", 0.0),
        double_case("underflow_huge_exponent_digits", "1e-99999999999999999999999", 0.0),
    };
}

class ReaderNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(ReaderNumberTest, KindAndValue) {
    const NumberCase& c = GetParam();
    const auto result = parse(c.text);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    // Refers into result, which must therefore outlive it.
    const Value& v = *result;
    // Checked before the switch, because the accessor used there has to match the kind the value
    // really has.
    ASSERT_EQ(v.kind(), c.kind);
    EXPECT_TRUE(v.is_number());
    switch (c.kind) {
    case Kind::Unsigned:
        EXPECT_EQ(v.as_unsigned(), c.u);
        break;
    case Kind::Signed:
        EXPECT_EQ(v.as_signed(), c.i);
        break;
    // Reached for Kind::Double only, as the builders produce no kind beyond these three.
    default:
        // Bit equality: tells -0.0 from 0.0 and catches a one-ulp miss.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_double()), std::bit_cast<std::uint64_t>(c.d))
            << "got " << v.as_double() << " expected " << c.d;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Json, ReaderNumberTest, testing::ValuesIn(number_cases()),
                         case_name<NumberCase>);

// Repeats the minus zero rule inside an expression node. It matters there because the kind is what
// keeps ["ref", -0] from passing as index 0.
TEST(ReaderNumber, MinusZeroInsideNodeIsADouble) {
    const auto result = parse(R"(["ref", -0])");
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    const Array& items = result->as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].as_string(), "ref");
    ASSERT_EQ(items[1].kind(), Kind::Double);
    EXPECT_EQ(items[1].as_double(), 0.0);
    // The comparison above cannot see the sign, since -0.0 == 0.0 holds; signbit can.
    EXPECT_TRUE(std::signbit(items[1].as_double()));
}

// ---------------------------------------------------------------------------
// Strings: escapes decode to UTF-8, other bytes pass through.

struct StringCase {
    std::string name;
    std::string text;
    // The decoded bytes in UTF-8; they may include a NUL, so length counts as well as content.
    std::string expected;
};

// The escapes sit at the edges of the UTF-8 lengths: U+07FF is the last code point of two bytes,
// U+0800 the first of three, U+FFFF the last of three and U+10000 the first of four. A surrogate
// pair is joined before encoding: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600,
// which is F0 9F 98 80.
std::vector<StringCase> string_cases() {
    // Bytes that are not escaped are copied without a check for valid UTF-8: FF 80 is no valid
    // sequence and still comes out unchanged. The delete byte 7F passes as well, since only bytes
    // below 20 count as control characters.
    return {
        {"empty", R"("")", ""},
        {"plain", R"("abc")", "abc"},
        {"simple_escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"escape_between_text", R"("a\nb")", "a\nb"},
        {"ascii_escape", R"("\u0041")", "A"},
        {"nul_escape", R"("x\u0000y")", "x\0y"s},
        {"two_byte", R"("\u00e9")", "\xC3\xA9"},
        {"two_byte_upper_hex", R"("\u00E9")", "\xC3\xA9"},
        {"last_two_byte", R"("\u07FF")", "\xDF\xBF"},
        {"first_three_byte", R"("\u0800")", "\xE0\xA0\x80"},
        {"euro", R"("\u20AC")", "\xE2\x82\xAC"},
        {"last_of_basic_plane", R"("\uFFFF")", "\xEF\xBF\xBF"},
        {"surrogate_pair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {"surrogate_pair_lower_hex", R"("\ud834\udd1e")", "\xF0\x9D\x84\x9E"},
        {"first_supplementary", R"("\uD800\uDC00")", "\xF0\x90\x80\x80"},
        {"last_code_point", R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {"raw_utf8_passes_through", "\"\xC3\xA9\xE2\x82\xAC\"", "\xC3\xA9\xE2\x82\xAC"},
        {"raw_high_bytes_pass_through", "\"\xFF\x80\"", "\xFF\x80"},
        {"delete_byte_passes_through", "\"\x7F\"", "\x7F"},
    };
}

class ReaderStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(ReaderStringTest, Decodes) {
    const StringCase& c = GetParam();
    const auto result = parse(c.text);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    // Stops before as_string when the value is of another kind.
    ASSERT_TRUE(result->is_string());
    EXPECT_EQ(result->as_string(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Json, ReaderStringTest, testing::ValuesIn(string_cases()),
                         case_name<StringCase>);

TEST(ReaderString, LongStringIsReadWhole) {
    std::string body;
    // The letters cycle, so a byte lost anywhere changes the length and shifts every letter after
    // it.
    for (int k = 0; k < 100000; ++k) body.push_back(static_cast<char>('a' + k % 26));
    const auto result = parse("\"" + body + "\"");
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(result->as_string(), body);
}

// ---------------------------------------------------------------------------
// Scalars, nesting depth, structure.

struct ScalarCase {
    std::string name;
    std::string text;
    Kind kind;
    // Read only for Kind::Bool; the other rows leave it at its default.
    bool truth = false;
};

class ReaderScalarTest : public testing::TestWithParam<ScalarCase> {};

// For kinds other than Bool the kind alone is checked; their contents are covered by other tests.
TEST_P(ReaderScalarTest, Kind) {
    const ScalarCase& c = GetParam();
    const auto result = parse(c.text);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    ASSERT_EQ(result->kind(), c.kind);
    if (c.kind == Kind::Bool) {
        EXPECT_EQ(result->as_bool(), c.truth);
    }
}

// The empty containers hold a blank or a tab, so the reader has to skip whitespace before it looks
// for the closing bracket.
INSTANTIATE_TEST_SUITE_P(Json, ReaderScalarTest,
                         testing::Values(ScalarCase{"null", "null", Kind::Null},
                                         ScalarCase{"true", "true", Kind::Bool, true},
                                         ScalarCase{"false", " false\n", Kind::Bool, false},
                                         ScalarCase{"string", R"("x")", Kind::String},
                                         ScalarCase{"empty_array", "[ ]", Kind::Array},
                                         ScalarCase{"empty_object", "{\t}", Kind::Object}),
                         case_name<ScalarCase>);

// Depth of the deepest container, counting the outermost as one.
int depth_of(const Value& v) {
    // Stays 0 for a container without nested containers, which then counts as depth 1: [] gives 1
    // and [[], {}] gives 2. The recursion goes as deep as the document, which the reader limits to
    // 127.
    int best = 0;
    if (v.is_array()) {
        for (const Value& item : v.as_array()) best = std::max(best, depth_of(item));
        return best + 1;
    }
    if (v.is_object()) {
        // Goes through the members in order, so values under a repeated key count too.
        for (const Member& m : v.as_object()) best = std::max(best, depth_of(m.second));
        return best + 1;
    }
    // Scalars add no depth, so a top-level number has depth 0.
    return 0;
}

struct DepthCase {
    std::string name;
    std::string text;
    // Measured on the parsed value, which shows that the innermost container was really built and
    // not just accepted.
    int depth;
};

class ReaderDepthTest : public testing::TestWithParam<DepthCase> {};

TEST_P(ReaderDepthTest, Accepted) {
    const DepthCase& c = GetParam();
    const auto result = parse(c.text);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(depth_of(*result), c.depth);
}

// The rows reach exactly 127, one below the first refused depth. In the mixed row 63 pieces open
// two containers each, and the inner [] makes 126 + 1 = 127. The sibling row puts three stacks of
// 126 into one outer array; the second passes only if closing a container gives its level back.
// The final 0 follows the comma after the third stack, which would otherwise be a trailing comma.
INSTANTIATE_TEST_SUITE_P(
    Json, ReaderDepthTest,
    testing::Values(
        DepthCase{"arrays_127", repeat("[", 127) + repeat("]", 127), 127},
        DepthCase{"objects_127", repeat(R"({"a":)", 127) + "1" + repeat("}", 127), 127},
        DepthCase{"mixed_127", repeat(R"([{"k":)", 63) + "[]" + repeat("}]", 63), 127},
        // The limit is on containers open at once, not on how many there are.
        DepthCase{"siblings_at_127",
                  "[" + repeat(repeat("[", 126) + repeat("]", 126) + ",", 3) + "0]", 127}),
    case_name<DepthCase>);

// Puts blanks, tabs and line breaks around brackets, commas, the colon and the document itself,
// using all four characters that JSON allows as whitespace.
TEST(ReaderStructure, WhitespaceBetweenAllTokens) {
    const auto result = parse(" \t\r\n[ 1 ,\n{ \"a\" :\tnull } , [ ] ]\r\n ");
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    const Array& items = result->as_array();
    // The size is asserted before any indexing, so a short array ends the test instead of being
    // read past its end.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].as_unsigned(), 1u);
    ASSERT_EQ(items[1].as_object().size(), 1u);
    EXPECT_EQ(items[1].as_object()[0].first, "a");
    EXPECT_TRUE(items[1].as_object()[0].second.is_null());
    EXPECT_TRUE(items[2].as_array().empty());
}

// An object is a list of members, not a map: both entries for "a" stay in document order, while
// find returns the later one, 3 instead of 1.
TEST(ReaderStructure, DuplicateKeysKeptInOrderLastOneFound) {
    const auto result = parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    const Object& members = result->as_object();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[0].second.as_unsigned(), 1u);
    EXPECT_EQ(members[1].first, "b");
    EXPECT_EQ(members[2].first, "a");
    // A missing key yields a null pointer, so the result has to be checked before it is followed.
    ASSERT_NE(result->find("a"), nullptr);
    EXPECT_EQ(result->find("a")->as_unsigned(), 3u);
    ASSERT_NE(result->find("b"), nullptr);
    EXPECT_EQ(result->find("b")->as_unsigned(), 2u);
    EXPECT_EQ(result->find("c"), nullptr);
    // Keys match by exact bytes, so upper and lower case differ.
    EXPECT_EQ(result->find("A"), nullptr);
}

TEST(ReaderStructure, KeysAreDecodedBeforeLookup) {
    // The second key is spelled with an escape for b and must be found as "ab". The empty key is
    // an ordinary key, and the third one is two bytes long, n and NUL.
    const auto result = parse(R"({"":0,"a\u0062":1,"n\u0000":2})");
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    ASSERT_NE(result->find(""), nullptr);
    EXPECT_EQ(result->find("")->as_unsigned(), 0u);
    ASSERT_NE(result->find("ab"), nullptr);
    EXPECT_EQ(result->find("ab")->as_unsigned(), 1u);
    // The s suffix keeps the NUL in the key; a plain literal would be measured up to its first NUL
    // and look up "n" instead.
    ASSERT_NE(result->find("n\0"s), nullptr);
    EXPECT_EQ(result->find("n\0"s)->as_unsigned(), 2u);
    // Shows that the comparison covers the full length: the stored key "n\0" does not match its
    // own first byte.
    EXPECT_EQ(result->find("n"), nullptr);
}

// A wide document rather than a deep one: a million siblings stay far from the nesting limit,
// while the reader has to keep all of them in order.
TEST(ReaderStructure, MillionNumbers) {
    constexpr std::uint64_t kCount = 1000000;
    std::string text = "[";
    for (std::uint64_t k = 0; k < kCount; ++k) {
        // The comma goes in front of every element but the first, since a trailing comma would be
        // refused.
        if (k > 0) text += ',';
        text += std::to_string(k * 7);
    }
    text += "]";
    const auto result = parse(text);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    const Array& items = result->as_array();
    ASSERT_EQ(items.size(), kCount);
    for (std::uint64_t k = 0; k < kCount; ++k) {
        // An assertion rather than an expectation, so the first wrong element ends the loop
        // instead of reporting up to a million failures.
        ASSERT_EQ(items[k].as_unsigned(), k * 7) << "at " << k;
    }
}

}  // namespace
}  // namespace velmo::json
