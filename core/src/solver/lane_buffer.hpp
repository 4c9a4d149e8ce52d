#pragma once
// Zeroed doubles on a 32-byte boundary: the lane arrays of a group of runs in
// lockstep (slot k of lane l at [k * W + l]), which vector loads and the
// lanes' machine code expect aligned.

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace velmo {

class LaneBuffer {
public:
    static constexpr std::size_t kAlign = 32;

    LaneBuffer() = default;
    explicit LaneBuffer(std::size_t len) : len_(len) {
        // One value at least, so that data() is never null.
        const std::size_t bytes = (len == 0 ? 1 : len) * sizeof(double);
        data_.reset(static_cast<double*>(::operator new(bytes, std::align_val_t(kAlign))));
        std::memset(data_.get(), 0, bytes);
    }

    double* data() const { return data_.get(); }
    std::size_t size() const { return len_; }
    double& operator[](std::size_t i) const { return data_.get()[i]; }

private:
    struct Free {
        void operator()(double* p) const { ::operator delete(p, std::align_val_t(kAlign)); }
    };
    std::unique_ptr<double, Free> data_;
    std::size_t len_ = 0;
};

}  // namespace velmo
