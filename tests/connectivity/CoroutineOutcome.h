#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

namespace amberglade::connectivity::testing {

// The what() of a coroutine's error, or "" without one.
inline std::string errorTextOf(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

// How a coroutine started by a test ended, once it has.
template <class T>
struct Outcome {
    bool ended = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;

    std::string errorText() const { return errorTextOf(error); }
};

}  // namespace amberglade::connectivity::testing
