#include "solver/number_format.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace velmo {

namespace {

// Fixed notation of the shortest round-trip digits: the widest case is the
// smallest subnormal, 0.(323 zeros)5, about 330 characters with the sign.
constexpr std::size_t kFixedBuffer = 400;

const char* non_finite_text(double value) {
    if (std::isnan(value)) return "NaN";
    return value > 0 ? "inf" : "-inf";
}

}  // namespace

std::string format_fixed(double value) {
    if (!std::isfinite(value)) return non_finite_text(value);
    char buf[kFixedBuffer];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    (void)ec;  // cannot fail: the buffer holds the widest double
    return std::string(buf, end);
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
