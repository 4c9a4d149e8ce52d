// Dropping a value tree must not allocate: it happens in destructors, and
// after an allocation failure, where a second failure could only end the
// process.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "json/json_value.hpp"

namespace velmo::json {
namespace {

using velmo::testing::CountAllocations;

// Drops `v` and returns how many allocations that took.
std::size_t allocations_to_free(Value v) {
    CountAllocations counter;
    { Value dropped(std::move(v)); }
    return counter.count();
}

Value parsed(const std::string& text) {
    auto r = parse(text);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

std::string repeated(const std::string& head, const std::string& item, int n,
                     const std::string& tail) {
    std::string s = head;
    for (int i = 0; i < n; ++i) {
        if (i > 0) s += ",";
        s += item;
    }
    return s + tail;
}

// A chain `depth` arrays deep, built by hand (the reader stops at 127).
Value deep_chain(int depth, bool with_siblings) {
    Value v = Value::string("bottom");
    for (int i = 0; i < depth; ++i) {
        Array a;
        if (with_siblings) a.push_back(Value::array({Value::number(i), Value::string("s")}));
        a.push_back(std::move(v));
        if (with_siblings) a.push_back(Value::object({{"k", Value::array({})}}));
        v = Value::array(std::move(a));
    }
    return v;
}

Value deep_objects(int depth) {
    Value v = Value::null();
    for (int i = 0; i < depth; ++i) {
        Object o;
        o.emplace_back("a", std::move(v));
        o.emplace_back("b", Value::array({Value::string("leaf"), Value::object({})}));
        v = Value::object(std::move(o));
    }
    return v;
}

TEST(JsonFree, WideArrayOfEmptyContainers) {
    EXPECT_EQ(0u, allocations_to_free(parsed(repeated("[", "[]", 200000, "]"))));
    EXPECT_EQ(0u, allocations_to_free(parsed(repeated("[", "{}", 200000, "]"))));
}

TEST(JsonFree, WideArrayOfSmallContainers) {
    EXPECT_EQ(0u, allocations_to_free(parsed(repeated("[", R"([1,"a",{"b":[null]}])", 50000, "]"))));
}

TEST(JsonFree, NestedToTheReaderLimit) {
    const std::string text = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(0u, allocations_to_free(parsed(text)));
    std::string objects;
    for (int i = 0; i < 127; ++i) objects += R"({"a":)";
    objects += "1" + std::string(127, '}');
    EXPECT_EQ(0u, allocations_to_free(parsed(objects)));
}

TEST(JsonFree, HandBuiltTreesOfAnyDepth) {
    EXPECT_EQ(0u, allocations_to_free(deep_chain(1000000, false)));
    EXPECT_EQ(0u, allocations_to_free(deep_chain(200000, true)));
    EXPECT_EQ(0u, allocations_to_free(deep_objects(200000)));
}

TEST(JsonFree, MoveAssignmentOverATree) {
    Value v = deep_chain(100000, true);
    Value replacement = Value::array({Value::number(1)});
    CountAllocations counter;
    v = std::move(replacement);
    EXPECT_EQ(0u, counter.count());
    EXPECT_TRUE(v.is_array());
}

// The counter itself works: a copy of a tree allocates.
TEST(JsonFree, CounterSeesAllocations) {
    const Value v = parsed(R"([[1],{"a":"b"}])");
    CountAllocations counter;
    Value copy(v);
    EXPECT_GT(counter.count(), 0u);
}

}  // namespace
}  // namespace velmo::json
