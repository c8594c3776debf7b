#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

namespace amberglade {

// A failure of the decoder or the framer.
class MessageError : public std::exception {
public:
    enum class Kind {
        unknownType,      // a type byte that names no message; `type` holds it
        payloadTooLarge,  // a frame announced more than the framer takes; `length` holds the announced length
        truncated,        // the payload ended inside a field
        invalidValue,     // a field holds a value outside its range
        trailingBytes,    // bytes left after the last field
    };

    static MessageError unknownType(std::uint8_t type) { return MessageError(Kind::unknownType, type, 0); }
    static MessageError payloadTooLarge(std::size_t length) { return MessageError(Kind::payloadTooLarge, 0, length); }
    static MessageError truncated() { return MessageError(Kind::truncated, 0, 0); }
    static MessageError invalidValue() { return MessageError(Kind::invalidValue, 0, 0); }
    static MessageError trailingBytes() { return MessageError(Kind::trailingBytes, 0, 0); }

    Kind kind;
    std::uint8_t type;
    std::size_t length;

    const char* what() const noexcept override;
    bool operator==(const MessageError& other) const {
        return kind == other.kind && type == other.type && length == other.length;
    }

private:
    MessageError(Kind failure, std::uint8_t messageType, std::size_t messageLength)
        : kind(failure), type(messageType), length(messageLength) {}
};

}  // namespace amberglade
