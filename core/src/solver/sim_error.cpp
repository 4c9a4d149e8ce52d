#include "solver/sim_error.hpp"

#include <utility>

#include "solver/number_format.hpp"

namespace velmo {

SimError SimError::malformed(std::string message) {
    SimError e;
    e.kind_ = Kind::Malformed;
    e.text_ = std::move(message);
    return e;
}

SimError SimError::invalid_input(std::string message) {
    SimError e;
    e.kind_ = Kind::InvalidInput;
    e.text_ = std::move(message);
    return e;
}

SimError SimError::no_convergence(double t, std::string reason) {
    SimError e;
    e.kind_ = Kind::NoConvergence;
    e.text_ = std::move(reason);
    e.t_ = t;
    return e;
}

SimError SimError::non_finite(std::string what, double t) {
    SimError e;
    e.kind_ = Kind::NonFinite;
    e.text_ = std::move(what);
    e.t_ = t;
    return e;
}

SimError SimError::unknown_name(std::string message) {
    SimError e;
    e.kind_ = Kind::UnknownName;
    e.text_ = std::move(message);
    return e;
}

SimError SimError::cancelled() {
    SimError e;
    e.kind_ = Kind::Cancelled;
    return e;
}

bool SimError::is_input_error() const {
    switch (kind_) {
        case Kind::Malformed:
        case Kind::InvalidInput:
        case Kind::UnknownName:
            return true;
        case Kind::NoConvergence:
        case Kind::NonFinite:
        case Kind::Cancelled:
            break;
    }
    return false;
}

std::string SimError::display() const {
    switch (kind_) {
        case Kind::Malformed:
            return "malformed model: " + text_;
        case Kind::NoConvergence:
            return "the implicit step at t = " + format_fixed(t_) + " did not converge: " + text_;
        case Kind::NonFinite:
            return text_ + " became non-finite at t = " + format_fixed(t_);
        case Kind::Cancelled:
            return "the integration was cancelled";
        case Kind::InvalidInput:
        case Kind::UnknownName:
            break;
    }
    return text_;
}

}  // namespace velmo
