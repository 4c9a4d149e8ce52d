// The test program's entry: GoogleTest's flags, then --backend=native (the
// default) or --backend=interpreter.

#include <cstring>
#include <iostream>

#include <gtest/gtest.h>

#include "backend_choice.hpp"

namespace velmo::testing {

// The static is built on the first call and shared from then on, so the backend main stores here
// before the tests run is the one load() in test_models.hpp uses.
LoadOptions& load_options() {
    static LoadOptions options;
    return options;
}

}  // namespace velmo::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed the flags it recognises, so what remains must be a
    // backend choice.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--backend=interpreter") == 0) {
            velmo::testing::load_options().backend = velmo::Backend::Interpreter;
        } else if (std::strcmp(argv[i], "--backend=native") == 0) {
            velmo::testing::load_options().backend = velmo::Backend::Native;
        } else {
            std::cerr << "unknown argument " << argv[i] << "\n";
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
