#pragma once
// The JSON reader: text -> tree of null, bool, number, string, array, object,
// with positioned error messages; and a compact writer for one value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace velmo::json {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Double, String, Array, Object };

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in document order; a repeated key is kept, and lookup finds the last one.
using Object = std::vector<Member>;

class Value {
public:
    Value();  // null
    // Copying is deep; moving leaves the source null. Destruction does not
    // recurse, so a tree of any depth can be dropped without exhausting the stack.
    Value(const Value& other);
    Value(Value&& other) noexcept : kind_(other.kind_), p_(other.p_) { other.detach(); }
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            // The source may live inside the tree this value holds
            // (v = std::move(child of v)): take it over before the old tree goes.
            Value old(std::move(*this));
            kind_ = other.kind_;
            p_ = other.p_;
            other.detach();
        }
        return *this;
    }
    ~Value() {
        if (owns_storage()) reset();
    }

    static Value null();
    static Value boolean(bool b);
    static Value unsigned_int(std::uint64_t u);
    static Value signed_int(std::int64_t i);  // callers pass negative values only
    static Value number(double d);
    static Value string(std::string s);
    static Value array(Array a);
    static Value object(Object o);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_number() const {
        return kind_ == Kind::Unsigned || kind_ == Kind::Signed || kind_ == Kind::Double;
    }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // Each accessor requires the matching kind.
    bool as_bool() const;
    std::uint64_t as_unsigned() const;
    std::int64_t as_signed() const;
    double as_double() const;
    // Any number kind as the nearest double.
    double number_as_double() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    const Object& as_object() const;

    // Object lookup by exact key; the last occurrence wins. nullptr when absent
    // or when this value is not an object.
    const Value* find(std::string_view key) const;

private:
    // Representation is the reader's own business; it stays compact (documents
    // with millions of numbers must not cost hundreds of bytes per number).
    // Scalars live inline; strings, arrays and objects are owned through a
    // pointer, so every Value is 16 bytes whatever it holds.
    union Payload {
        bool b;
        std::uint64_t u;
        std::int64_t i;
        double d;
        std::string* s;
        Array* a;
        Object* o;
    };

    bool owns_storage() const {
        return kind_ == Kind::String || kind_ == Kind::Array || kind_ == Kind::Object;
    }
    // Forgets the payload without freeing it (it has been handed over).
    void detach() {
        kind_ = Kind::Null;
        p_.u = 0;
    }
    // Frees what the payload owns and leaves the value null. Never allocates.
    void reset() noexcept;
    static void free_tree(Value&& root) noexcept;
    // The child values of a container (array items, object member values).
    std::size_t child_count() const noexcept;
    Value& child(std::size_t i) noexcept;
    void drop_last_child() noexcept;

    Kind kind_ = Kind::Null;
    Payload p_{.u = 0};
};

struct ParseError {
    std::string message;  // one of the reader's fixed texts
    std::size_t line = 1;
    std::size_t column = 0;
    // "{message} at line {line} column {column}"
    std::string to_string() const;
};

// Parses the whole text as one JSON value (at most 127 nested arrays/objects).
Result<Value, ParseError> parse(std::string_view text);

// Compact JSON text without spaces.
std::string write_compact(const Value& value);

}  // namespace velmo::json
