#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "common/messages.hpp"
#include "common/utf8.hpp"
#include "solver/sensitivities.hpp"
#include "solver/solver_types.hpp"

namespace velmo {

namespace {

// Code points written as \u{...} in a quoted name: controls, line and
// paragraph separators, the invisible format characters, private use and
// noncharacters. Unassigned code points are shown as they are; telling them
// apart would need the full Unicode tables for an error message.
bool is_printable(std::uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    if (cp < 0xAD) return true;
    if (cp == 0xAD || cp == 0x061C || cp == 0x06DD || cp == 0x070F || cp == 0x08E2 ||
        cp == 0x180E || cp == 0xFEFF || cp == 0x110BD || cp == 0x110CD || cp == 0xE0001)
        return false;
    if (cp >= 0x0600 && cp <= 0x0605) return false;
    if (cp >= 0x200B && cp <= 0x200F) return false;
    if (cp >= 0x2028 && cp <= 0x202E) return false;
    if (cp >= 0x2060 && cp <= 0x206F) return false;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
    if (cp >= 0x1D173 && cp <= 0x1D17A) return false;
    if (cp >= 0xE0020 && cp <= 0xE007F) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    if (cp >= 0xF0000) return false;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    return true;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one UTF-8 sequence at s[i]. On malformed input it consumes the
// longest prefix that could have started a valid sequence (at least one byte)
// and yields U+FFFD, as the usual lossy decoders do.
std::uint32_t decode_one(std::string_view s, std::size_t& i) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    const auto b0 = static_cast<unsigned char>(s[i]);
    ++i;
    if (b0 < 0x80) return b0;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    std::uint32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return kReplacement;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i >= s.size()) return kReplacement;
        const auto b = static_cast<unsigned char>(s[i]);
        if (k == 1 ? (b < lo || b > hi) : !is_continuation(b)) return kReplacement;
        cp = (cp << 6) | (b & 0x3Fu);
        ++i;
    }
    return cp;
}

// The name as a double-quoted literal, so that blanks, quotes and invisible
// characters in a wrong name are visible in the message.
std::string quote_name(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < name.size()) {
        const std::uint32_t cp = decode_one(name, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_printable(cp)) {
            append_utf8(out, cp);
            continue;
        }
        out += "\\u{";
        int shift = 20;
        while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
        for (; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
        out.push_back('}');
    }
    out.push_back('"');
    return out;
}

}  // namespace

Result<SolverMethod, SimError> parse_solver_method(std::string_view name) {
#define VELMO_SOLVER_METHOD_PARSE(id, canonical, type, evaluations, ...)          \
    for (std::string_view accepted : {canonical __VA_OPT__(, ) __VA_ARGS__}) {   \
        if (name == accepted) return SolverMethod::id;     \
    }
    VELMO_SOLVER_METHODS(VELMO_SOLVER_METHOD_PARSE)
#undef VELMO_SOLVER_METHOD_PARSE
    std::string choices;
    const std::size_t count = std::size(kSolverMethodNames);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) choices += i + 1 == count ? " or " : ", ";
        choices += kSolverMethodNames[i];
    }
    return fail(SimError::unknown_name(messages::fill(messages::kUnknownSolver, quote_name(name), choices)));
}

Result<InputInterp, SimError> parse_input_interp(std::string_view name) {
    if (name == "hold" || name == "zoh" || name == "previous") return InputInterp::Hold;
    if (name == "linear") return InputInterp::Linear;
    return fail(SimError::unknown_name(messages::fill(messages::kUnknownInterp, quote_name(name))));
}

Result<SensitivityWrt, SimError> parse_sensitivity_wrt(std::string_view name) {
    if (name == "params") return SensitivityWrt::Params;
    if (name == "x0") return SensitivityWrt::InitialState;
    if (name == "both") return SensitivityWrt::Both;
    return fail(SimError::unknown_name("unknown wrt " + quote_name(name) + "; choose params, x0 or both"));
}

const char* solver_method_name(SolverMethod method) {
    return kSolverMethodNames[static_cast<std::size_t>(method)];
}

}  // namespace velmo
