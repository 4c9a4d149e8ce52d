#pragma once
// The backend every test loads its models with. The suite runs twice, once
// per backend (see core/CMakeLists.txt), so that every evaluation, step and
// simulation test holds both to the same expectations.

#include "model/model.hpp"

namespace velmo::testing {

// Set once by main from --backend=native|interpreter, read by every loader.
LoadOptions& load_options();

}  // namespace velmo::testing
