#pragma once
// The failure of loading a model document or compiling one of its expressions.

#include <string>

namespace velmo {

struct ModelError {
    std::string message;
};

}  // namespace velmo
