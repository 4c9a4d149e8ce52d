#pragma once
// Whole integration steps as groups of their own. The solver layer traces
// them from its generic steps (solver/step_tracing.cpp); the model compiles
// each on first use (Model::step_code).

#include <cstddef>
#include <optional>

#include "expr/graph.hpp"

namespace velmo {

// How many slots of whole steps there are (one per method and source of
// inputs, see solver/step_code.hpp).
std::size_t whole_step_slots();

// The graph of the whole step of `slot` over the right-hand side `rhs` (and
// the Jacobian group's graph `jacobian`, when the document has one), or none
// where the method has no step in machine code for a model of this size.
std::optional<Graph> whole_step_graph(std::size_t slot, const Graph& rhs, const Graph* jacobian,
                                      const SlotLayout& layout);

}  // namespace velmo
