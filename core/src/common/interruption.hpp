#pragma once
// A question that a long computation asks between its pieces: stop now?
//
// Evaluation code knows nothing of cancellation; the integrator that calls it
// hands in what to ask. Non-owning: the callable must outlive the call that
// receives it. The default one never stops and costs a null test.

namespace velmo {

class Interruption {
public:
    Interruption() = default;
    template <class F>
    explicit Interruption(F& f)
        : ctx_(static_cast<void*>(&f)), ask_([](void* ctx) { return (*static_cast<F*>(ctx))(); }) {}

    // True: abandon the computation now.
    bool operator()() const { return ask_ != nullptr && ask_(ctx_); }

private:
    void* ctx_ = nullptr;
    bool (*ask_)(void*) = nullptr;
};

}  // namespace velmo
