// Value: size, ownership (copy, move, deep trees) and numeric access.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>

#include "json/json_value.hpp"
#include "named_cases.hpp"

namespace velmo::json {
namespace {

using velmo::named_cases::case_name;

TEST(JsonValue, StaysCompact) {
    // A document of a million numbers must cost about 16 MB, not hundreds.
    EXPECT_LE(sizeof(Value), 16u);
}

TEST(JsonValue, CopyIsDeep) {
    auto parsed = parse(R"({"a":["x",{"b":[1,2]}],"c":"long enough to live on the heap!"})");
    ASSERT_TRUE(parsed.ok());
    Value copy;
    {
        const Value original = *parsed;  // copy out of the result
        copy = original;
    }
    // The intermediate is gone; the copy must not share its storage.
    EXPECT_EQ(write_compact(copy),
              R"({"a":["x",{"b":[1,2]}],"c":"long enough to live on the heap!"})");
    EXPECT_EQ(write_compact(*parsed), write_compact(copy));
}

TEST(JsonValue, MoveLeavesSourceNull) {
    Value source = Value::array(Array{Value::unsigned_int(1), Value::string("s")});
    Value target = std::move(source);
    EXPECT_TRUE(source.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(write_compact(target), R"([1,"s"])");

    Value assigned = Value::boolean(true);
    assigned = std::move(target);
    EXPECT_TRUE(target.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(write_compact(assigned), R"([1,"s"])");
}

TEST(JsonValue, AssignFromOwnChild) {
    auto parsed = parse(R"([[1,[2,"two"]],3])");
    ASSERT_TRUE(parsed.ok());
    Value v = *parsed;
    v = v.as_array()[0];
    EXPECT_EQ(write_compact(v), R"([1,[2,"two"]])");
    v = v.as_array()[1];
    EXPECT_EQ(write_compact(v), R"([2,"two"])");
    const Value& self = v;
    v = self;
    EXPECT_EQ(write_compact(v), R"([2,"two"])");
}

// Trees built by hand are not bound by the reader's nesting limit; dropping
// and writing them must not recurse once per level.
struct DeepCase {
    std::string name;
    bool objects;
};

class JsonDeepTreeTest : public testing::TestWithParam<DeepCase> {};

TEST_P(JsonDeepTreeTest, WriteAndDestroyWithoutRecursion) {
    constexpr int kLevels = 1000000;
    const bool objects = GetParam().objects;
    Value v = Value::unsigned_int(1);
    for (int k = 0; k < kLevels; ++k) {
        if (objects) {
            Object o;
            o.emplace_back("k", std::move(v));
            v = Value::object(std::move(o));
        } else {
            Array a;
            a.push_back(std::move(v));
            v = Value::array(std::move(a));
        }
    }
    const std::string text = write_compact(v);
    const std::string open = objects ? R"({"k":)" : "[";
    const std::string close = objects ? "}" : "]";
    ASSERT_EQ(text.size(), kLevels * (open.size() + close.size()) + 1);
    EXPECT_EQ(text.substr(0, 2 * open.size()), open + open);
    EXPECT_EQ(text.substr(kLevels * open.size(), 1 + 2 * close.size()), "1" + close + close);
    v = Value();  // the whole chain is freed here
    EXPECT_TRUE(v.is_null());
}

INSTANTIATE_TEST_SUITE_P(Json, JsonDeepTreeTest,
                         testing::Values(DeepCase{"arrays", false}, DeepCase{"objects", true}),
                         case_name<DeepCase>);

TEST(JsonValue, WideAndDeepMixedTreeIsFreed) {
    // Many siblings that each hold containers: exercises the work list with
    // more than one pending container at a time.
    Array outer;
    for (int k = 0; k < 1000; ++k) {
        Array inner;
        inner.push_back(Value::array(Array{Value::string(std::string(40, 'x'))}));
        inner.push_back(Value::object(Object{{"a", Value::array(Array{})}}));
        outer.push_back(Value::array(std::move(inner)));
    }
    Value v = Value::array(std::move(outer));
    EXPECT_EQ(v.as_array().size(), 1000u);
}

struct NumberAsDoubleCase {
    std::string name;
    Value value;
    double expected;
};

class JsonNumberAsDoubleTest : public testing::TestWithParam<NumberAsDoubleCase> {};

TEST_P(JsonNumberAsDoubleTest, NearestDouble) {
    const NumberAsDoubleCase& c = GetParam();
    EXPECT_EQ(c.value.number_as_double(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Json, JsonNumberAsDoubleTest,
    testing::Values(
        NumberAsDoubleCase{"unsigned", Value::unsigned_int(3), 3.0},
        // 2^64 - 1 has no double; the nearest is 2^64.
        NumberAsDoubleCase{"unsigned_max", Value::unsigned_int(18446744073709551615u), 0x1p64},
        // 2^53 + 1 lies halfway; ties go to the even neighbour 2^53.
        NumberAsDoubleCase{"unsigned_halfway", Value::unsigned_int(9007199254740993u), 0x1p53},
        NumberAsDoubleCase{"signed", Value::signed_int(-4), -4.0},
        NumberAsDoubleCase{"signed_min", Value::signed_int(std::numeric_limits<std::int64_t>::min()),
                           -0x1p63},
        NumberAsDoubleCase{"double", Value::number(0.25), 0.25}),
    case_name<NumberAsDoubleCase>);

TEST(JsonValue, FindOnlyOnObjects) {
    EXPECT_EQ(Value().find("a"), nullptr);
    EXPECT_EQ(Value::string("a").find("a"), nullptr);
    EXPECT_EQ(Value::array(Array{Value::string("a")}).find("a"), nullptr);
    Object members;
    members.emplace_back("a", Value::unsigned_int(1));
    members.emplace_back("b", Value::unsigned_int(2));
    members.emplace_back("a", Value::unsigned_int(3));
    const Value o = Value::object(std::move(members));
    ASSERT_NE(o.find("a"), nullptr);
    EXPECT_EQ(o.find("a")->as_unsigned(), 3u);
    EXPECT_EQ(o.find("ab"), nullptr);
}

}  // namespace
}  // namespace velmo::json
