#include <algorithm>
#include <cstddef>

#include "solver/solver_types.hpp"

namespace velmo {

namespace {

std::size_t to_size(std::uint64_t n) { return static_cast<std::size_t>(n); }

}  // namespace

// Every buffer gets its final size here, so that no step ever grows one.
SolverWorkspace::SolverWorkspace(const Model& model)
    : eval(model.new_workspace()),
      u(std::max<std::size_t>(to_size(model.n_inputs()), 1), 0.0),
      k1(to_size(model.n_states()), 0.0),
      k2(k1.size(), 0.0),
      k3(k1.size(), 0.0),
      k4(k1.size(), 0.0),
      y(k1.size(), 0.0),
      stages(7 * k1.size(), 0.0),
      x_new(k1.size(), 0.0),
      entry(k1.size(), 0.0),
      f0(k1.size(), 0.0),
      xn(k1.size(), 0.0),
      xm(k1.size(), 0.0),
      fm(k1.size(), 0.0),
      r(k1.size(), 0.0),
      pivots(k1.size(), 0),
      jac(k1.size() * k1.size(), 0.0),
      iter(k1.size() * k1.size(), 0.0),
      outputs(model.output_programs().size(), 0.0) {}

}  // namespace velmo
