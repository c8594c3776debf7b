#pragma once

#include "amberglade/core/Bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace amberglade {

// RFC 4648 base64 (section 4) and base64url (section 5).
namespace Base64 {
std::string encode(ByteView bytes);
// Accepts only canonical padded text; nothing else (no white space, no stray characters).
std::optional<Bytes> decode(std::string_view text);
}  // namespace Base64

namespace Base64Url {
std::string encode(ByteView bytes, bool padding = false);
// Accepts text with or without "=" padding.
std::optional<Bytes> decode(std::string_view text);
}  // namespace Base64Url

}  // namespace amberglade
