/*
 * Carries either a value or an error out of a function. fail wraps an error in a Failure, which
 * converts to a failed Result whatever that Result's value type is, so a function can return it
 * directly. Callers test ok() before they reach for the value or the error.
 */
#pragma once
// A value or an error, for fallible operations that never throw.

#include <type_traits>
#include <utility>
#include <variant>

namespace velmo {

template <class E>
struct Failure {
    E error;
};

// Decaying the type makes the Failure own its error: an lvalue is copied in, an rvalue moved.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    // Constructing by index instead of by type lets T and E be the same type.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // std::get throws std::bad_variant_access if the result holds an error.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Success carries nothing; failure carries the error.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F>
    Result(Failure<F> f) : failed_(true), error_(std::move(f.error)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    bool failed_ = false;
    // Exists on success too, so E must be default-constructible; it means something only while
    // failed_ is set.
    E error_{};
};

}  // namespace velmo
