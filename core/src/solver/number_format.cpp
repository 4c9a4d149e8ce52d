#include "solver/number_format.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace velmo {

namespace {

const char* non_finite_text(double value) {
    if (std::isnan(value)) return "NaN";
    return value > 0 ? "inf" : "-inf";
}

}  // namespace

// The shortest round-trip digits come from to_chars in scientific form and are
// then written out positionally. to_chars in fixed form would agree below 2^53
// but prints larger integers with all their exact digits (1e23 as
// 99999999999999991611392), which is not the shortest decimal.
std::string format_fixed(double value) {
    if (!std::isfinite(value)) return non_finite_text(value);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;  // cannot fail: 17 digits, sign, point and exponent fit
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));

    std::string out;
    std::size_t pos = 0;
    if (text[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e; ++i)
        if (text[i] != '.') digits.push_back(text[i]);
    int exponent = 0;
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    exponent);

    const auto n = static_cast<int>(digits.size());
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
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
