#pragma once
// The one error type of the engine.

#include <cstdint>
#include <string>

namespace velmo {

class SimError {
public:
    // The order is the numeric code.
    enum class Kind : std::uint8_t {
        Malformed,
        InvalidInput,
        NoConvergence,
        NonFinite,
        UnknownName,
        Cancelled,
    };

    SimError() = default;
    static SimError malformed(std::string message);
    static SimError invalid_input(std::string message);
    static SimError no_convergence(double t, std::string reason);
    static SimError non_finite(std::string what, double t);
    static SimError unknown_name(std::string message);
    // The run was stopped through its Cancellation.
    static SimError cancelled();

    Kind kind() const { return kind_; }
    // The message (Malformed, InvalidInput, UnknownName), the reason
    // (NoConvergence) or the quantity (NonFinite).
    const std::string& text() const { return text_; }
    double time() const { return t_; }

    // Malformed, InvalidInput and UnknownName are caused by the caller's input;
    // NoConvergence and NonFinite by the numerics; Cancelled by neither.
    bool is_input_error() const;
    bool is_numerical_error() const { return !is_input_error(); }

    // "malformed model: {message}", "the implicit step at t = {t} did not
    // converge: {reason}", "{what} became non-finite at t = {t}", "the
    // integration was cancelled", or the message.
    std::string display() const;

private:
    Kind kind_ = Kind::InvalidInput;
    std::string text_;
    double t_ = 0.0;
};

}  // namespace velmo
