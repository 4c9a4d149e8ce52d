#pragma once
// Lowering of expression nodes (JSON trees) into programs.

#include <vector>

#include "common/result.hpp"
#include "expr/program.hpp"
#include "json/json_value.hpp"
#include "expr/model_error.hpp"

namespace velmo {

Result<Program, ModelError> compile_expression(const json::Value& node);

// Appends the postfix instructions of one node and its piecewise tables.
Result<void, ModelError> lower_node(const json::Value& node, std::vector<Instruction>& instructions,
                                    std::vector<PiecewiseTable>& tables);

}  // namespace velmo
