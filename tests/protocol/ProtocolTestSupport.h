/*
 * Builds byte strings for the protocol tests, from hexadecimal text and by joining parts, and
 * throws on malformed text so that a typing error in a test is noticed.
 */
#pragma once

#include "amberglade/core/Bytes.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

namespace amberglade::testing {

// Bytes written as hexadecimal pairs; spaces are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    // The first digit of a pair while its second is awaited, or -1. Since spaces are skipped, they
    // may even stand inside a pair.
    int high = -1;
    for (const char c : text) {
        if (c == ' ') continue;
        const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (value < 0 || value > 15) throw std::invalid_argument("not hexadecimal");
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of digits");
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace amberglade::testing
