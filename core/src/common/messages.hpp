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
inline constexpr std::string_view kExpectedList = "expected a list, got {}";
inline constexpr std::string_view kNodeWithoutOperator = "expression node without an operator";
inline constexpr std::string_view kNamedSymbol =
    "expression still contains a named symbol; lower it first";
inline constexpr std::string_view kUnknownOperator = "unknown operator {}";
inline constexpr std::string_view kOperandCount = "{} expects {} operand(s), got {}";
inline constexpr std::string_view kConstWithoutNumber = "const without a number";
inline constexpr std::string_view kRefWithoutIndex = "ref without an index";
inline constexpr std::string_view kPwKnotsNotList = "pw knots must be a list";
inline constexpr std::string_view kPwKnot = "pw knot";
inline constexpr std::string_view kPwCoefsNotList = "pw coefs must be a list";
inline constexpr std::string_view kPwCoefTriple = "pw coef triple";
inline constexpr std::string_view kPwShape = "pw needs n+1 knots and n coefficient triples";
inline constexpr std::string_view kPwKnotsIncrease = "pw knots must increase";
inline constexpr std::string_view kStackUnderflow = "stack underflow in expression";
inline constexpr std::string_view kNotOneValue = "expression does not reduce to one value";

// ---- loading a document
inline constexpr std::string_view kNotJson = "not JSON: {}";
inline constexpr std::string_view kMissingInteger = "missing integer {}";
inline constexpr std::string_view kMissingList = "missing list {}";
inline constexpr std::string_view kMissingParamValues = "missing param_values";
inline constexpr std::string_view kParamValuesLength = "param_values length differs from n_params";
inline constexpr std::string_view kRhsLength = "rhs length differs from n_states";
inline constexpr std::string_view kJacobianLength = "jacobian is not n_states^2 long";
inline constexpr std::string_view kPortLengths = "port_values and port_outputs differ in length";
inline constexpr std::string_view kOutputNamesLength = "output_names and outputs differ in length";
inline constexpr std::string_view kTooManyInputs = "n_inputs {} is too large";
inline constexpr std::string_view kSlotOutOfTable =
    "expression refers to table slot {} but the table has {} entries";

// ---- checking a simulation's arguments
inline constexpr std::string_view kInitialStateLength = "initial state has {} entries, the model has {} states";
inline constexpr std::string_view kGridTooShort = "the time grid needs at least two points";
inline constexpr std::string_view kGridNotIncreasing =
    "the time grid must be strictly increasing (t[{}] = {} after t[{}] = {})";
inline constexpr std::string_view kInputsWithoutInputs = "the model has no inputs but inputs were given";
inline constexpr std::string_view kInputsShape = "inputs must be len(t) x n_inputs = {} x {} = {} values, got {}";
inline constexpr std::string_view kBatchSizes = "{} initial states but {} parameter sets";
inline constexpr std::string_view kParameterCount = "expected {} parameter values, got {}";
inline constexpr std::string_view kUnknownSolver = "unknown solver {}; choose euler, rk4, rk45 or midpoint";
inline constexpr std::string_view kUnknownInterp = "unknown input interpolation {}; choose hold or linear";

// ---- failures of a run (SimError: the subject, then its display below)
inline constexpr std::string_view kTheState = "the state";
inline constexpr std::string_view kTheErrorEstimate = "the error estimate";
inline constexpr std::string_view kTheNewtonResidual = "the Newton residual";
inline constexpr std::string_view kSingularIteration = "the Newton iteration matrix is singular";
inline constexpr std::string_view kNewtonStalled =
    "Newton residual {} after {} iterations (tolerance {}); reduce the step or use rk45";
inline constexpr std::string_view kTooManySubsteps = "more than {} adaptive substeps in one output interval";
inline constexpr std::string_view kStepCollapsed =
    "the adaptive step collapsed; the right-hand side may be discontinuous or stiff";

// ---- how a run's failure reads
inline constexpr std::string_view kMalformedModel = "malformed model: {}";
inline constexpr std::string_view kNotConverged = "the implicit step at t = {} did not converge: {}";
inline constexpr std::string_view kBecameNonFinite = "{} became non-finite at t = {}";
inline constexpr std::string_view kCancelled = "the integration was cancelled";

// The text with each `{}` replaced by the next argument: text as it is,
// integers in decimal. Doubles have no layout of their own here: format them.
std::string fill_list(std::string_view text, std::initializer_list<std::string_view> args);

inline std::string_view as_text(std::string_view s) { return s; }
inline std::string as_text(std::integral auto v) { return std::to_string(v); }
void as_text(double) = delete;

template <class... A>
std::string fill(std::string_view text, const A&... args) {
    // The converted arguments live until the end of this full expression.
    return [&](auto&&... texts) { return fill_list(text, {std::string_view(texts)...}); }(as_text(args)...);
}

}  // namespace velmo::messages
