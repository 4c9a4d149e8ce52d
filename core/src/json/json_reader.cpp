// The reader: one pass over the bytes, building the tree as it goes.
//
// Errors carry a byte offset p, turned into line and column only once, when the
// error is reported. As a rule p is one past the byte that broke the grammar, or
// the length of the text when the text ended too early.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "common/messages.hpp"
#include "common/utf8.hpp"
#include "json/json_value.hpp"

namespace velmo::json {

namespace {

// The loading contract fixes these texts word for word.
using namespace messages::json;

// Arrays and objects open at the same time; opening one more is refused. This is
// also what bounds the recursion of the reader and of everything that walks the
// tree it returns.
constexpr int kMaxOpen = 127;

// Exponents are accumulated only up to this bound: far beyond any exponent that
// could change the outcome, and small enough that neither the next digit nor
// adding a text length can overflow.
constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Reader {
public:
    explicit Reader(std::string_view text)
        : text_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()) {}

    bool read_document(Value& out) {
        skip_whitespace();
        if (!read_value(out, 0)) return false;
        skip_whitespace();
        if (pos_ != size_) return fail_here(kTrailingCharacters);
        return true;
    }

    ParseError error() const {
        ParseError e;
        e.message = message_;
        std::size_t line_start = 0;
        std::size_t line = 1;
        for (std::size_t k = 0; k < error_at_; ++k) {
            if (text_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        e.line = line;
        e.column = error_at_ - line_start;
        return e;
    }

private:
    bool at_end() const { return pos_ == size_; }
    unsigned char peek() const { return text_[pos_]; }

    bool fail_at(const char* message, std::size_t offset) {
        message_ = message;
        error_at_ = offset;
        return false;
    }
    // The byte at pos_ is the offending one.
    bool fail_here(const char* message) { return fail_at(message, pos_ + 1); }
    bool fail_at_end(const char* message) { return fail_at(message, size_); }

    void skip_whitespace() {
        while (pos_ < size_) {
            const unsigned char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // Expects whitespace to be skipped already. `open` counts the arrays and
    // objects enclosing this value.
    bool read_value(Value& out, int open) {
        if (at_end()) return fail_at_end(kEofValue);
        switch (peek()) {
        case '[':
            return read_array(out, open);
        case '{':
            return read_object(out, open);
        case '"': {
            std::string s;
            if (!read_string(s)) return false;
            out = Value::string(std::move(s));
            return true;
        }
        case 'n':
            if (!read_literal("null")) return false;
            out = Value::null();
            return true;
        case 't':
            if (!read_literal("true")) return false;
            out = Value::boolean(true);
            return true;
        case 'f':
            if (!read_literal("false")) return false;
            out = Value::boolean(false);
            return true;
        default:
            if (peek() == '-' || is_digit(peek())) return read_number(out);
            return fail_here(kExpectedValue);
        }
    }

    bool read_literal(std::string_view word) {
        // The first byte has been matched by the caller.
        ++pos_;
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (at_end()) return fail_at_end(kEofValue);
            if (peek() != static_cast<unsigned char>(word[k])) return fail_here(kExpectedIdent);
            ++pos_;
        }
        return true;
    }

    bool read_array(Value& out, int open) {
        if (open == kMaxOpen) return fail_here(kRecursionLimit);
        ++pos_;
        Array items;
        skip_whitespace();
        if (at_end()) return fail_at_end(kEofList);
        if (peek() != ']') {
            for (;;) {
                items.emplace_back();
                if (!read_value(items.back(), open + 1)) return false;
                skip_whitespace();
                if (at_end()) return fail_at_end(kEofList);
                if (peek() == ']') break;
                if (peek() != ',') return fail_here(kExpectedCommaOrBracket);
                ++pos_;
                skip_whitespace();
                // At the end of the text read_value reports the missing value.
                if (!at_end() && peek() == ']') return fail_here(kTrailingComma);
            }
        }
        ++pos_;  // the closing bracket
        out = Value::array(std::move(items));
        return true;
    }

    bool read_object(Value& out, int open) {
        if (open == kMaxOpen) return fail_here(kRecursionLimit);
        ++pos_;
        Object members;
        skip_whitespace();
        if (at_end()) return fail_at_end(kEofObject);
        if (peek() != '}') {
            if (peek() != '"') return fail_here(kKeyMustBeString);
            for (;;) {
                std::string key;
                if (!read_string(key)) return false;
                skip_whitespace();
                if (at_end()) return fail_at_end(kEofObject);
                if (peek() != ':') return fail_here(kExpectedColon);
                ++pos_;
                skip_whitespace();
                members.emplace_back(std::move(key), Value());
                if (!read_value(members.back().second, open + 1)) return false;
                skip_whitespace();
                if (at_end()) return fail_at_end(kEofObject);
                if (peek() == '}') break;
                if (peek() != ',') return fail_here(kExpectedCommaOrBrace);
                ++pos_;
                skip_whitespace();
                if (at_end()) return fail_at_end(kEofValue);
                if (peek() == '}') return fail_here(kTrailingComma);
                if (peek() != '"') return fail_here(kKeyMustBeString);
            }
        }
        ++pos_;  // the closing brace
        out = Value::object(std::move(members));
        return true;
    }

    // Starts at the opening quote.
    bool read_string(std::string& out) {
        ++pos_;
        for (;;) {
            // Copy plain bytes in runs rather than one at a time. Bytes from 0x80
            // up are taken as they are: the text is UTF-8 by contract.
            const std::size_t run = pos_;
            while (pos_ < size_) {
                const unsigned char c = text_[pos_];
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            out.append(reinterpret_cast<const char*>(text_ + run), pos_ - run);
            if (at_end()) return fail_at_end(kEofString);
            const unsigned char c = peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail_here(kControlCharacter);
            ++pos_;  // the backslash
            if (at_end()) return fail_at_end(kEofString);
            char plain;
            switch (peek()) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u':
                ++pos_;
                if (!read_unicode_escape(out)) return false;
                continue;
            default:
                return fail_here(kInvalidEscape);
            }
            out.push_back(plain);
            ++pos_;
        }
    }

    // Four hex digits after `\u`. The length is checked before the digits, so a
    // string cut short inside an escape reads as a cut-short string.
    bool read_hex4(std::uint32_t& unit) {
        if (size_ - pos_ < 4) return fail_at_end(kEofString);
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(peek());
            if (h < 0) return fail_here(kInvalidEscape);
            unit = unit * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return true;
    }

    // Starts just after `\u`. A code point beyond the basic plane is written as
    // a pair of escapes (leading D800-DBFF, trailing DC00-DFFF); either half on
    // its own is refused.
    bool read_unicode_escape(std::string& out) {
        std::uint32_t cp;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(kLoneSurrogate, pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) return fail_at_end(kEofString);
            if (peek() != '\\') return fail_here(kUnexpectedEndOfHexEscape);
            ++pos_;
            if (at_end()) return fail_at_end(kEofString);
            if (peek() != 'u') return fail_here(kUnexpectedEndOfHexEscape);
            ++pos_;
            std::uint32_t trail;
            if (!read_hex4(trail)) return false;
            if (trail < 0xDC00 || trail > 0xDFFF) return fail_at(kLoneSurrogate, pos_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (trail - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    bool read_number(Value& out) {
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) {
            ++pos_;
            if (at_end()) return fail_at_end(kEofValue);
        }

        const std::size_t int_begin = pos_;
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek())) return fail_here(kInvalidNumber);
        } else if (is_digit(peek())) {
            while (!at_end() && is_digit(peek())) ++pos_;
        } else {
            return fail_here(kInvalidNumber);
        }
        const std::size_t int_end = pos_;

        bool integral = true;
        std::size_t frac_begin = pos_;
        std::size_t frac_end = pos_;
        if (!at_end() && peek() == '.') {
            integral = false;
            ++pos_;
            if (at_end()) return fail_at_end(kEofValue);
            if (!is_digit(peek())) return fail_here(kInvalidNumber);
            frac_begin = pos_;
            while (!at_end() && is_digit(peek())) ++pos_;
            frac_end = pos_;
        }

        std::int64_t exponent = 0;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            bool exponent_negative = false;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                exponent_negative = peek() == '-';
                ++pos_;
            }
            if (at_end()) return fail_at_end(kEofValue);
            if (!is_digit(peek())) return fail_here(kInvalidNumber);
            while (!at_end() && is_digit(peek())) {
                if (exponent < kExponentCap) exponent = exponent * 10 + (peek() - '0');
                ++pos_;
            }
            if (exponent_negative) exponent = -exponent;
        }

        if (integral) {
            std::uint64_t magnitude = 0;
            bool fits = true;
            for (std::size_t k = int_begin; k < int_end; ++k) {
                const unsigned digit = text_[k] - '0';
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    fits = false;
                    break;
                }
                magnitude = magnitude * 10 + digit;
            }
            if (fits && !negative) {
                out = Value::unsigned_int(magnitude);
                return true;
            }
            // -0 is not a signed integer: it stays the double -0.0.
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (fits && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
                out = Value::signed_int(magnitude == kMinMagnitude
                                            ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude));
                return true;
            }
        }

        // from_chars rounds correctly however many digits there are.
        const char* first = reinterpret_cast<const char*>(text_ + start);
        const char* last = reinterpret_cast<const char*>(text_ + pos_);
        double d = 0.0;
        const auto [ptr, ec] = std::from_chars(first, last, d);
        if (ec == std::errc::result_out_of_range) {
            // from_chars says the same for both ends of the range and leaves d
            // alone. Out-of-range values are either above ~1.8e308 or below
            // ~2.5e-324, so whether the value is at least 1 tells them apart.
            if (at_least_one(int_begin, int_end, frac_begin, frac_end, exponent)) {
                return fail_at(kNumberOutOfRange, pos_);
            }
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != last) {
            // The grammar above is a subset of what from_chars accepts; this is
            // only a guard against the two ever disagreeing.
            return fail_at(kInvalidNumber, pos_);
        }
        out = Value::number(d);
        return true;
    }

    // Whether |digits * 10^exponent| >= 1, judged from the position of the
    // first non-zero digit; zero counts as less than one.
    bool at_least_one(std::size_t int_begin, std::size_t int_end, std::size_t frac_begin,
                      std::size_t frac_end, std::int64_t exponent) const {
        // Decimal exponent of the leading digit: the value lies in
        // [10^lead, 10^(lead+1)).
        std::int64_t lead;
        std::size_t k = int_begin;
        while (k < int_end && text_[k] == '0') ++k;
        if (k < int_end) {
            lead = static_cast<std::int64_t>(int_end - k) - 1;
        } else {
            k = frac_begin;
            while (k < frac_end && text_[k] == '0') ++k;
            if (k == frac_end) return false;
            lead = -static_cast<std::int64_t>(k - frac_begin) - 1;
        }
        return lead + exponent >= 0;
    }

    const unsigned char* text_;
    std::size_t size_;
    std::size_t pos_ = 0;
    const char* message_ = "";
    std::size_t error_at_ = 0;
};

}  // namespace

Result<Value, ParseError> parse(std::string_view text) {
    Reader reader(text);
    Value value;
    if (!reader.read_document(value)) return fail(reader.error());
    return value;
}

}  // namespace velmo::json
