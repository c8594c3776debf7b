#include "amberglade/core/Base64.h"

#include <array>

namespace amberglade {
namespace {

constexpr char standardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(ByteView bytes, const char* alphabet, bool padding) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (padding) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (padding) out += '=';
    }
    return out;
}

// Decodes unpadded text; bits left over in the last character must be zero so every text has one form.
std::optional<Bytes> decodeUnpadded(std::string_view text, const char* alphabet) {
    std::array<int, 256> values;
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
    if (text.size() % 4 == 1) return std::nullopt;

    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = values[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string_view stripPadding(std::string_view text) {
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return text.substr(0, text.size() - padding);
}

}  // namespace

std::string Base64::encode(ByteView bytes) { return encodeWith(bytes, standardAlphabet, true); }

std::optional<Bytes> Base64::decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    return decodeUnpadded(stripPadding(text), standardAlphabet);
}

std::string Base64Url::encode(ByteView bytes, bool padding) { return encodeWith(bytes, urlAlphabet, padding); }

std::optional<Bytes> Base64Url::decode(std::string_view text) {
    const std::string_view body = stripPadding(text);
    // Padding, where present, must complete the last group exactly.
    if (body.size() != text.size() && text.size() % 4 != 0) return std::nullopt;
    return decodeUnpadded(body, urlAlphabet);
}

}  // namespace amberglade
