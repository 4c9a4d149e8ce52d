// Compact writer: one value back to JSON text, as used in messages that quote a
// piece of the document.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "json/json_value.hpp"

namespace velmo::json {

namespace {

template <class Int>
void write_integer(std::string& out, Int n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void write_double(std::string& out, double d) {
    // NaN and infinities have no JSON spelling; the reader never produces them.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Shortest text that reads back as the same double.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
    // An integral double such as 5.0 comes out as "5", which would read back as
    // an integer; the ".0" keeps it a double.
    bool plain_integer = true;
    for (const char* c = buf; c != r.ptr; ++c) {
        if (*c == '.' || *c == 'e') {
            plain_integer = false;
            break;
        }
    }
    if (plain_integer) out += ".0";
}

void write_string(std::string& out, const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(s[k]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, k - run);
        run = k + 1;
        out.push_back('\\');
        switch (c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        case '\b': out.push_back('b'); break;
        case '\f': out.push_back('f'); break;
        default:
            out += "u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            break;
        }
    }
    out.append(s, run, s.size() - run);
    out.push_back('"');
}

struct Frame {
    const Value* container;
    std::size_t next;  // index of the next element or member to write
};

// Writes a scalar completely, or the opening of a container, which is then
// pushed to be continued by the loop in write_compact.
void begin_value(std::string& out, std::vector<Frame>& open, const Value& v) {
    switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::Unsigned: write_integer(out, v.as_unsigned()); break;
    case Kind::Signed: write_integer(out, v.as_signed()); break;
    case Kind::Double: write_double(out, v.as_double()); break;
    case Kind::String: write_string(out, v.as_string()); break;
    case Kind::Array:
        out.push_back('[');
        open.push_back({&v, 0});
        break;
    case Kind::Object:
        out.push_back('{');
        open.push_back({&v, 0});
        break;
    }
}

}  // namespace

// Containers are walked with an explicit stack rather than by recursion, so a
// tree built by hand to any depth is written without exhausting the stack.
std::string write_compact(const Value& value) {
    std::string out;
    std::vector<Frame> open;
    begin_value(out, open, value);
    while (!open.empty()) {
        Frame& top = open.back();
        const Value& container = *top.container;
        const std::size_t index = top.next;
        if (container.is_array()) {
            const Array& items = container.as_array();
            if (index == items.size()) {
                out.push_back(']');
                open.pop_back();
                continue;
            }
            ++top.next;
            if (index > 0) out.push_back(',');
            begin_value(out, open, items[index]);  // may invalidate `top`
        } else {
            const Object& members = container.as_object();
            if (index == members.size()) {
                out.push_back('}');
                open.pop_back();
                continue;
            }
            ++top.next;
            if (index > 0) out.push_back(',');
            write_string(out, members[index].first);
            out.push_back(':');
            begin_value(out, open, members[index].second);  // may invalidate `top`
        }
    }
    return out;
}

}  // namespace velmo::json
