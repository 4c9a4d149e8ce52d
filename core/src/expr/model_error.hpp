#pragma once
// The failure of loading a model document or compiling one of its expressions.

#include <string>
#include <utility>

namespace velmo {

struct ModelError {
    ModelError() = default;
    // Most failures are found where their location is not known yet; the
    // callers that know it fill `where` in on the way out.
    explicit ModelError(std::string message_text, std::string location = {})
        : message(std::move(message_text)), where(std::move(location)) {}

    std::string message;
    // Where in the document the fault lies, as a path from the top, e.g.
    // `rhs[1] > operand 2 of "sin"`: a user with a generated document of
    // thousands of expressions cannot search for the message alone. Kept
    // apart from the message, which stays the same wherever the fault is.
    std::string where;
};

// Puts `outer` in front of a path that leads on from it.
inline std::string path_join(std::string outer, const std::string& inner) {
    if (!inner.empty()) {
        outer += " > ";
        outer += inner;
    }
    return outer;
}

}  // namespace velmo
