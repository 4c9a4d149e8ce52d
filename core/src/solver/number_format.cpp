#include "solver/number_format.hpp"

#include <charconv>
#include <cmath>

namespace velmo {

namespace {

const char* non_finite_text(double value) {
    if (std::isnan(value)) return "NaN";
    return value > 0 ? "inf" : "-inf";
}

}  // namespace

// to_chars in fixed form without a precision writes the shortest text that
// reads back as the same double. Above 2^53 that is the exact integer (1e23 is
// 99999999999999991611392, one character shorter than 1 and 23 zeros).
std::string format_fixed(double value) {
    if (!std::isfinite(value)) return non_finite_text(value);
    char buf[400];  // DBL_MAX has 309 digits, the smallest subnormal 325 places
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, result.ptr);
}

std::string format_exponent(double value, int digits) {
    if (!std::isfinite(value)) return non_finite_text(value);
    // More digits than this only repeat the exact binary value's expansion.
    if (digits < 0) digits = 0;
    if (digits > 400) digits = 400;
    // to_chars rounds correctly, including the carry of 9.9996 into 1.000e1;
    // only the exponent has to be rewritten ("e-04" -> "e-4", "e+00" -> "e0").
    char buf[512];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, digits);
    (void)ec;  // cannot fail: 400 digits, sign, point and exponent fit
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = text.find('e');
    std::string out(text.substr(0, e + 1));
    std::size_t pos = e + 1;
    if (text[pos] == '-') out.push_back('-');
    if (text[pos] == '-' || text[pos] == '+') ++pos;
    while (pos + 1 < text.size() && text[pos] == '0') ++pos;
    out.append(text.substr(pos));
    return out;
}

}  // namespace velmo
