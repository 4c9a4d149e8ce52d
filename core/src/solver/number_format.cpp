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

// The shortest digit string that reads back as the same double, laid out
// positionally. to_chars in fixed form is not that above 2^53: it writes the
// exact integer (1e23 as 99999999999999991611392), whereas the shortest
// digits padded with zeros (1 and 23 zeros) read back the same and are what a
// reader expects. The scientific form gives the shortest digits and their
// decimal exponent; only the layout is done here.
std::string format_fixed(double value) {
    if (!std::isfinite(value)) return non_finite_text(value);
    char buf[32];  // sign, 17 digits, point, "e-324"
    const auto result =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    std::string out;
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    // The decimal point stands after `integer_digits` digits of `digits`.
    const long integer_digits = static_cast<long>(exponent) + 1;
    const long n = static_cast<long>(digits.size());
    if (integer_digits <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-integer_digits), '0');
        out += digits;
    } else if (integer_digits >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(integer_digits - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(integer_digits));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(integer_digits), std::string::npos);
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
