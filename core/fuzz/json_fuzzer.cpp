// Arbitrary bytes into the JSON reader. Whatever parses must survive a round
// trip: writing the tree and reading the text back gives the same tree, and
// writing that gives the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace {

using velmo::json::Kind;
using velmo::json::Value;

// Same kinds, same numbers to the bit, same strings, same members in order.
// The reader nests at most 127 deep, so recursion stays shallow.
bool same_tree(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return a.as_bool() == b.as_bool();
        case Kind::Unsigned: return a.as_unsigned() == b.as_unsigned();
        case Kind::Signed: return a.as_signed() == b.as_signed();
        case Kind::Double: {
            const double x = a.as_double();
            const double y = b.as_double();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case Kind::String: return a.as_string() == b.as_string();
        case Kind::Array: {
            const auto& x = a.as_array();
            const auto& y = b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same_tree(x[i], y[i])) return false;
            }
            return true;
        }
        case Kind::Object: {
            const auto& x = a.as_object();
            const auto& y = b.as_object();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (x[i].first != y[i].first || !same_tree(x[i].second, y[i].second)) return false;
            }
            return true;
        }
    }
    return false;
}

[[noreturn]] void fault(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s\nwritten: %s\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = velmo::json::parse(text);
    if (!parsed.ok()) {
        // Every error carries a position inside the text (or just past it).
        const auto& e = parsed.error();
        if (e.message.empty() || e.line == 0 || e.line > size + 1 || e.column > size) {
            fault("error without a sound position", e.to_string());
        }
        return 0;
    }
    const std::string written = velmo::json::write_compact(parsed.value());
    auto reread = velmo::json::parse(written);
    if (!reread.ok()) fault("written text does not parse", written);
    if (!same_tree(parsed.value(), reread.value())) fault("round trip changed the tree", written);
    if (velmo::json::write_compact(reread.value()) != written) {
        fault("writing is not stable", written);
    }
    // Copies are deep and equal; both are dropped without recursion.
    const Value copy(parsed.value());
    if (!same_tree(copy, parsed.value())) fault("copy differs", written);
    return 0;
}
