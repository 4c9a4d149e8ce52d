#pragma once
// Counts calls of the global allocation functions made by the current thread
// while a CountAllocations is alive. The replacements are defined once, in
// counting_new.cpp, which only the no-allocation test program links.

#include <cstddef>

namespace velmo::testing {

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;
    std::size_t count() const;

private:
    std::size_t start_;
};

}  // namespace velmo::testing
