#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace amberglade::transport::discovery {

// The standard text-to-integer reading: an optional sign, then one or more decimal digits and
// nothing else, with a value that fits in T. No spaces, no other radix.
template <std::integral T>
std::optional<T> decimalValue(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would take a second sign for signed types; only digits may follow the first.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;

    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (!negative) {
        if (magnitude > largest) return std::nullopt;
        return static_cast<T>(magnitude);
    }
    if constexpr (std::unsigned_integral<T>) {
        if (magnitude != 0) return std::nullopt;
        return T{0};
    } else {
        // The most negative value has no positive counterpart in T.
        if (magnitude > largest + 1) return std::nullopt;
        if (magnitude == largest + 1) return std::numeric_limits<T>::min();
        return static_cast<T>(-static_cast<T>(magnitude));
    }
}

}  // namespace amberglade::transport::discovery
