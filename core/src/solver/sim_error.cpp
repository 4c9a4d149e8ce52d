/*
 * Builds the engine's errors through one factory per kind, then classifies them and renders their
 * message. A factory starts from a default object and sets just the fields its kind uses; display
 * later picks the template that fits the kind.
 */
#include "solver/sim_error.hpp"

#include <utility>

#include "common/messages.hpp"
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

// The reason is kept as a bare fragment, apart from the time, since display puts both into its
// sentence.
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

// Text stays empty and the time 0, as display needs neither here.
SimError SimError::cancelled() {
    SimError e;
    e.kind_ = Kind::Cancelled;
    return e;
}

bool SimError::is_input_error() const {
    // Without a default case, compilers that warn about unhandled enumerators can point out a
    // newly added kind.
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
            return messages::fill(messages::kMalformedModel, text_);
        case Kind::NoConvergence:
            return messages::fill(messages::kNotConverged, format_fixed(t_), text_);
        case Kind::NonFinite:
            // Quantity first, then time: the reverse of the order for NoConvergence.
            return messages::fill(messages::kBecameNonFinite, text_, format_fixed(t_));
        case Kind::Cancelled:
            return messages::kCancelled;
        case Kind::InvalidInput:
        case Kind::UnknownName:
            break;
    }
    // For these two kinds the stored text is already the whole message.
    return text_;
}

}  // namespace velmo
