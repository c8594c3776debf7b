/*
 * Gives the kinds of failure fixed texts; as string literals they need no allocation and outlive
 * the error object.
 */
#include "amberglade/protocol/MessageError.h"

namespace amberglade {

const char* MessageError::what() const noexcept {
    switch (kind) {
    case Kind::unknownType: return "unknown message type";
    case Kind::payloadTooLarge: return "message payload too large";
    case Kind::truncated: return "message truncated";
    case Kind::invalidValue: return "message field holds an invalid value";
    case Kind::trailingBytes: return "message has trailing bytes";
    }
    // Reached only if kind holds none of the listed values.
    return "message error";
}

}  // namespace amberglade
