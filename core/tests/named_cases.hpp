#pragma once
// Parametrised cases that carry a `name`: gtest names each instance after it,
// and failure reports print the name instead of the case's bytes.

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace velmo::named_cases {

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

}  // namespace velmo::named_cases

// Found by argument-dependent lookup for cases declared in velmo::json.
namespace velmo::json {

template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace velmo::json
