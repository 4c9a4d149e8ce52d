// The value tree: construction, ownership and lookup.

#include "json/json_value.hpp"

#include <cassert>

namespace velmo::json {

namespace {

bool is_container(const Value& v) { return v.is_array() || v.is_object(); }

}  // namespace

Value::Value() = default;

Value Value::null() { return Value(); }

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.p_.b = b;
    return v;
}

Value Value::unsigned_int(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::Unsigned;
    v.p_.u = u;
    return v;
}

Value Value::signed_int(std::int64_t i) {
    Value v;
    v.kind_ = Kind::Signed;
    v.p_.i = i;
    return v;
}

Value Value::number(double d) {
    Value v;
    v.kind_ = Kind::Double;
    v.p_.d = d;
    return v;
}

Value Value::string(std::string s) {
    Value v;
    v.p_.s = new std::string(std::move(s));
    v.kind_ = Kind::String;
    return v;
}

Value Value::array(Array a) {
    Value v;
    v.p_.a = new Array(std::move(a));
    v.kind_ = Kind::Array;
    return v;
}

Value Value::object(Object o) {
    Value v;
    v.p_.o = new Object(std::move(o));
    v.kind_ = Kind::Object;
    return v;
}

// Copies recurse once per level. Trees from the reader are at most 127 deep, so
// this stays shallow for every document; only destruction has to cope with trees
// built by hand to any depth.
Value::Value(const Value& other) : kind_(other.kind_) {
    switch (other.kind_) {
    case Kind::String:
        p_.s = new std::string(*other.p_.s);
        break;
    case Kind::Array:
        p_.a = new Array(*other.p_.a);
        break;
    case Kind::Object:
        p_.o = new Object(*other.p_.o);
        break;
    default:
        p_ = other.p_;
        break;
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::size_t Value::child_count() const noexcept {
    return kind_ == Kind::Array ? p_.a->size() : p_.o->size();
}

Value& Value::child(std::size_t i) noexcept {
    return kind_ == Kind::Array ? (*p_.a)[i] : (*p_.o)[i].second;
}

void Value::drop_last_child() noexcept {
    if (kind_ == Kind::Array) {
        p_.a->pop_back();
    } else {
        p_.o->pop_back();
    }
}

void Value::reset() noexcept {
    switch (kind_) {
    case Kind::String:
        delete p_.s;
        break;
    case Kind::Array:
    case Kind::Object: {
        bool only_leaves = true;
        for (std::size_t i = 0, n = child_count(); i < n && only_leaves; ++i) {
            only_leaves = !is_container(child(i));
        }
        if (!only_leaves) {
            free_tree(std::move(*this));
            return;
        }
        if (kind_ == Kind::Array) {
            delete p_.a;
        } else {
            delete p_.o;
        }
        break;
    }
    default:
        break;
    }
    kind_ = Kind::Null;
    p_.u = 0;
}

// Freeing nested containers the natural way recurses once per level, and a
// tree built by hand can be deep enough to exhaust the stack. A work list
// would allocate, and freeing runs where allocation must not happen (in
// destructors, and when memory has just run out). So the tree itself serves
// as the stack: on the way down, the child's first value moves up into the
// slot the child leaves in its parent, and the child's slot 0 takes over the
// parent. Every container below the root thus links back to its parent
// through slot 0, nothing is allocated, and every value moves at most once.
void Value::free_tree(Value&& root) noexcept {
    Value cur(std::move(root));
    std::size_t depth = 0;  // containers above cur, each reachable through slot 0
    for (;;) {
        const std::size_t first_own = depth > 0 ? 1 : 0;
        if (cur.child_count() > first_own) {
            Value& last = cur.child(cur.child_count() - 1);
            if (!is_container(last) || last.child_count() == 0) {
                cur.drop_last_child();  // a leaf or an empty container: nothing below it
                continue;
            }
            Value down(std::move(last));
            last = std::move(down.child(0));
            down.child(0) = std::move(cur);
            cur = std::move(down);
            ++depth;
            continue;
        }
        if (depth == 0) break;
        Value up(std::move(cur.child(0)));
        cur = std::move(up);  // the emptied container goes here
        --depth;
    }
    // cur is the root, now without children.
}

bool Value::as_bool() const {
    assert(kind_ == Kind::Bool);
    return p_.b;
}

std::uint64_t Value::as_unsigned() const {
    assert(kind_ == Kind::Unsigned);
    return p_.u;
}

std::int64_t Value::as_signed() const {
    assert(kind_ == Kind::Signed);
    return p_.i;
}

double Value::as_double() const {
    assert(kind_ == Kind::Double);
    return p_.d;
}

double Value::number_as_double() const {
    assert(is_number());
    switch (kind_) {
    case Kind::Unsigned:
        return static_cast<double>(p_.u);
    case Kind::Signed:
        return static_cast<double>(p_.i);
    default:
        return p_.d;
    }
}

const std::string& Value::as_string() const {
    assert(kind_ == Kind::String);
    return *p_.s;
}

const Array& Value::as_array() const {
    assert(kind_ == Kind::Array);
    return *p_.a;
}

const Object& Value::as_object() const {
    assert(kind_ == Kind::Object);
    return *p_.o;
}

const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::Object) return nullptr;
    // Duplicates are all kept in document order; searching from the back makes
    // the last occurrence win without the reader ever comparing keys.
    const Object& members = *p_.o;
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

std::string ParseError::to_string() const {
    std::string out = message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

}  // namespace velmo::json
