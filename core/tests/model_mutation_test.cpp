// Loading must never crash, whatever the bytes: mutate valid documents at
// random (flips, insertions, deletions, truncations, splices of JSON tokens) and
// check that each either loads into a usable model or fails with a message.

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_choice.hpp"
#include "model/model.hpp"
#include "test_models.hpp"

namespace velmo {
namespace {

const char* const kRich =
    R"({"n_states": 2, "n_inputs": 1, "n_params": 2, "param_values": [1.5, -0.25],
        "rhs": [["ref", 1], ["sub", ["mul", ["neg", ["ref", 3]], ["ref", 0]], ["pw", ["ref", 1], [-1, 0, 1], [[0, 1, 0], [0, 1, 0.5]]]]],
        "jacobian": [["const", 0], ["const", 1], ["neg", ["ref", 3]], ["where", ["gt", ["ref", 1], ["const", 0]], ["const", -1], ["const", -2]]],
        "energy": ["add", ["pow", ["ref", 0], ["const", 2]], ["exp", ["ref", 1]]],
        "grad_H": [["sqrt", ["abs", ["ref", 0]]], ["log", ["ref", 1]]],
        "port_outputs": [["ref", 1]], "port_values": [["ref", 2]],
        "outputs": [["max", ["ref", 0], ["ref", 5]], ["sign", ["tanh", ["sin", ["cos", ["ref", 4]]]]]],
        "output_names": ["a", "b"]})";

const std::vector<std::string> kTokens = {
    "[", "]", "{", "}", ",", ":", "\"", "null", "true", "-0", "1e400", "18446744073709551616",
    "[\"ref\", 9]", "[\"pw\"]", "\"\\u", "\\ud800", "\x01", "0.5", "[]", "{}", "\"jacobian\"",
    "\"n_inputs\": 99999999999"};

std::string mutate(std::string s, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> kind(0, 4);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t pos = rng() % s.size();
        switch (kind(rng)) {
            case 0: s[pos] = static_cast<char>(rng() % 256); break;
            case 1: s.erase(pos, 1 + rng() % 8); break;
            case 2: s.insert(pos, kTokens[rng() % kTokens.size()]); break;
            case 3: s.resize(pos); break;
            default: {  // duplicate a slice elsewhere
                const std::size_t len = 1 + rng() % 40;
                const std::string slice = s.substr(pos, len);
                s.insert(rng() % s.size(), slice);
            }
        }
    }
    return s;
}

void exercise(const Model& m) {
    // A model that loads must evaluate everywhere without touching memory it
    // does not own (the sanitizer build checks that).
    std::vector<double> x(m.n_states(), 0.5), u(m.n_inputs(), 0.25);
    EvalWorkspace ws = m.new_workspace();
    (void)m.rhs(x, u, 0.1);
    (void)m.jacobian(x, u, 0.1);
    (void)m.energy(x, ws);
    (void)m.grad_h(x, ws);
    (void)m.outputs(x, u, 0.1);
    (void)m.port_outputs(x, u, 0.1);
    (void)m.supplied_power(x, u, 0.1, ws);
}

TEST(ModelMutation, AnyBytesLoadOrFailCleanly) {
    std::mt19937_64 rng(7);
    int loaded = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string text = mutate(i % 2 ? kRich : velmo::testing::kRelaxation, rng);
        auto m = Model::from_json(text, velmo::testing::load_options());
        if (m.ok()) {
            ++loaded;
            if (m->n_inputs() < 1000) exercise(*m);
        } else {
            ASSERT_FALSE(m.error().message.empty()) << text;
        }
    }
    // Some mutations (inside numbers, in ignored keys) leave a valid document.
    EXPECT_GT(loaded, 0);
}

}  // namespace
}  // namespace velmo
