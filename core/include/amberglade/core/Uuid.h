#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace amberglade {

// A 16-byte UUID. Its text form is upper-case 8-4-4-4-12 hexadecimal; parsing accepts either case.
class Uuid {
public:
    using Bytes16 = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes16& bytes) : bytes_(bytes) {}

    // A random (version 4) UUID.
    static Uuid random();
    static std::optional<Uuid> parse(std::string_view text);

    const Bytes16& bytes() const { return bytes_; }
    std::string string() const;

    auto operator<=>(const Uuid&) const = default;

private:
    Bytes16 bytes_{};
};

}  // namespace amberglade
