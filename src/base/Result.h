// Error values and a small result type.
//
// Failures cross component boundaries as values, never as exceptions. Every
// component error has the same two fields as DesktopBridgeError: a machine code
// and an English message for the user.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velmora {

struct DesktopBridgeError {
    std::string code;
    std::string message;

    bool operator==(const DesktopBridgeError&) const = default;
};

// Tag for constructing a failed Result: `return Failure{err};` or
// `return fail("CODE", "Message.");`.
template <class E>
struct Failure {
    E error;
};

inline Failure<DesktopBridgeError> fail(std::string code, std::string message) {
    return Failure<DesktopBridgeError>{DesktopBridgeError{std::move(code), std::move(message)}};
}

// Either a value of T or an error of E. Result<void, E> holds only the error.
template <class T, class E = DesktopBridgeError>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <class E>
class Result<void, E> {
public:
    Result() = default;
    template <class F>
    Result(Failure<F> f) : failed_(true), error_(E(std::move(f.error))) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return error_; }

private:
    bool failed_ = false;
    E error_{};
};

using Status = Result<void>;

}  // namespace velmora
