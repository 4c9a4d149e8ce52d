#pragma once
// Whole integration steps as groups of their own. The solver layer traces
// them from its generic steps (solver/step_tracing.cpp); loading only
// compiles them beside the model's groups, into the same machine code.

#include <optional>
#include <vector>

#include "expr/graph.hpp"

namespace velmo {

// One entry per integration method, by its numeric code: the graph of its
// whole step over the right-hand side `rhs` (and the Jacobian group's graph
// `jacobian`, when the document has one), or none where the method has no
// step in machine code for a model of this size.
std::vector<std::optional<Graph>> whole_step_graphs(const Graph& rhs, const Graph* jacobian,
                                                    const SlotLayout& layout);

}  // namespace velmo
