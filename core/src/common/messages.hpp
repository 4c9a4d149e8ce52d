#pragma once
// Every text the engine reports, in one place: the wording is part of the
// engine's contract (callers and tests match it word for word), so it is
// written once here and nowhere else. A `{}` in a text is filled, in order,
// by `fill`; numbers that need a particular layout (times, tolerances) are
// formatted by the caller and passed as text.

#include <concepts>
#include <string>
#include <string_view>

namespace velmo::messages {

// ---- reading JSON (followed by " at line {line} column {column}")
namespace json {
inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedCommaOrBracket = "expected `,` or `]`";
inline constexpr const char* kExpectedCommaOrBrace = "expected `,` or `}`";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kKeyMustBeString = "key must be a string";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kRecursionLimit = "recursion limit exceeded";
// "expected `\"`" and "invalid unicode code point" belong to the same list but
// cannot arise: a key is only read after its opening quote has been seen, and
// every escape, surrogate pairs included, decodes to a valid code point.
}  // namespace json

// ---- lowering an expression
inline constexpr const char* kExpectedList = "expected a list, got {}";
inline constexpr const char* kNodeWithoutOperator = "expression node without an operator";
inline constexpr const char* kNamedSymbol =
    "expression still contains a named symbol; lower it first";
inline constexpr const char* kUnknownOperator = "unknown operator {}";
inline constexpr const char* kOperandCount = "{} expects {} operand(s), got {}";
inline constexpr const char* kConstWithoutNumber = "const without a number";
inline constexpr const char* kRefWithoutIndex = "ref without an index";
inline constexpr const char* kPwKnotsNotList = "pw knots must be a list";
inline constexpr const char* kPwKnot = "pw knot";
inline constexpr const char* kPwCoefsNotList = "pw coefs must be a list";
inline constexpr const char* kPwCoefTriple = "pw coef triple";
inline constexpr const char* kPwShape = "pw needs n+1 knots and n coefficient triples";
inline constexpr const char* kPwKnotsIncrease = "pw knots must increase";
inline constexpr const char* kStackUnderflow = "stack underflow in expression";
inline constexpr const char* kNotOneValue = "expression does not reduce to one value";

// ---- loading a document
inline constexpr const char* kNotJson = "not JSON: {}";
inline constexpr const char* kMissingInteger = "missing integer {}";
inline constexpr const char* kMissingList = "missing list {}";
inline constexpr const char* kMissingParamValues = "missing param_values";
inline constexpr const char* kParamValuesLength = "param_values length differs from n_params";
inline constexpr const char* kRhsLength = "rhs length differs from n_states";
inline constexpr const char* kJacobianLength = "jacobian is not n_states^2 long";
inline constexpr const char* kPortLengths = "port_values and port_outputs differ in length";
inline constexpr const char* kOutputNamesLength = "output_names and outputs differ in length";
inline constexpr const char* kTooManyInputs = "n_inputs {} is too large";
inline constexpr const char* kSlotOutOfTable =
    "expression refers to table slot {} but the table has {} entries";

// ---- checking a simulation's arguments
inline constexpr const char* kInitialStateLength =
    "initial state has {} entries, the model has {} states";
inline constexpr const char* kGridTooShort = "the time grid needs at least two points";
inline constexpr const char* kGridNotIncreasing =
    "the time grid must be strictly increasing (t[{}] = {} after t[{}] = {})";
inline constexpr const char* kInputsWithoutInputs =
    "the model has no inputs but inputs were given";
inline constexpr const char* kInputsShape =
    "inputs must be len(t) x n_inputs = {} x {} = {} values, got {}";
inline constexpr const char* kBatchSizes = "{} initial states but {} parameter sets";
inline constexpr const char* kParameterCount = "expected {} parameter values, got {}";
// The choices come from the method table.
inline constexpr const char* kUnknownSolver = "unknown solver {}; choose {}";
inline constexpr const char* kUnknownInterp =
    "unknown input interpolation {}; choose hold or linear";

// ---- failures of a run (SimError: the subject, then its display below)
inline constexpr const char* kTheState = "the state";
inline constexpr const char* kTheErrorEstimate = "the error estimate";
inline constexpr const char* kTheNewtonResidual = "the Newton residual";
inline constexpr const char* kSingularIteration = "the Newton iteration matrix is singular";
inline constexpr const char* kNewtonStalled =
    "Newton residual {} after {} iterations (tolerance {}); reduce the step or use rk45";
inline constexpr const char* kTooManySubsteps =
    "more than {} adaptive substeps in one output interval";
inline constexpr const char* kStepCollapsed =
    "the adaptive step collapsed; the right-hand side may be discontinuous or stiff";

// ---- how a run's failure reads
inline constexpr const char* kMalformedModel = "malformed model: {}";
inline constexpr const char* kNotConverged =
    "the implicit step at t = {} did not converge: {}";
inline constexpr const char* kBecameNonFinite = "{} became non-finite at t = {}";
inline constexpr const char* kCancelled = "the integration was cancelled";

// The text with each `{}` replaced by the next argument: text as it is,
// integers in decimal. Doubles have no layout of their own here: format them.
std::string fill_list(std::string_view text, std::initializer_list<std::string_view> args);

inline std::string_view as_text(std::string_view s) { return s; }
inline std::string as_text(std::integral auto v) { return std::to_string(v); }
void as_text(double) = delete;

template <class... A>
std::string fill(std::string_view text, const A&... args) {
    // The converted arguments live until the end of this full expression.
    return [&](const auto&... texts) {
        return fill_list(text, {std::string_view(texts)...});
    }(as_text(args)...);
}

}  // namespace velmo::messages
