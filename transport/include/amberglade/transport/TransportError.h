#pragma once

#include <exception>
#include <optional>
#include <string>

namespace amberglade::transport {

// A failure carried by the transport's events and completions. It keeps the exception that
// raised it whole (quic::QuicError, MessageError, MessageSession::SessionError or std::system_error),
// so an owner can tell kinds apart, and its description for logs and messages.
class TransportError {
public:
    template <class E>
    explicit TransportError(const E& error) : exception_(std::make_exception_ptr(error)), description_(error.what()) {}

    const std::string& description() const { return description_; }
    const std::exception_ptr& exception() const { return exception_; }

    // The error as `E`, or none when it is of another type.
    template <class E>
    std::optional<E> as() const {
        try {
            std::rethrow_exception(exception_);
        } catch (const E& error) {
            return error;
        } catch (...) {
            return std::nullopt;
        }
    }

private:
    std::exception_ptr exception_;
    std::string description_;
};

}  // namespace amberglade::transport
