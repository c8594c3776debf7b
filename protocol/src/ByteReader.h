#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/protocol/InputValues.h"
#include "amberglade/protocol/MessageError.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace amberglade {

// Reads big-endian fields from the front of a payload, checking each one: a read past the end
// throws `truncated`, a value out of range `invalidValue`. The small reads are inline because
// a burst of pointer messages is little else.
class ByteReader {
public:
    explicit ByteReader(ByteView payload) : p_(payload.data()), left_(payload.size()) {}

    std::uint8_t u8() { return *take(1); }
    std::uint16_t u16() { return bigEndian<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return bigEndian<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return bigEndian<std::uint64_t>(take(8)); }
    // Any 64 bits, NaN and infinities included.
    double f64() { return std::bit_cast<double>(u64()); }
    // A double whose exponent bits are not all ones.
    double finiteF64() {
        const std::uint64_t bits = u64();
        if ((bits >> 52 & 0x7FF) == 0x7FF) throw MessageError::invalidValue();
        return std::bit_cast<double>(bits);
    }
    bool boolean() {
        const std::uint8_t byte = u8();
        if (byte > 1) throw MessageError::invalidValue();
        return byte == 1;
    }
    DisplayPoint point() {
        DisplayPoint point;
        point.displayID = u32();
        point.x = finiteF64();
        point.y = finiteF64();
        return point;
    }
    Bytes bytes();
    // A bytes field of at most `mostBytes` bytes, else `invalidValue` (checked before copying).
    Bytes bytes(std::size_t mostBytes);
    // Valid UTF-8.
    std::string text();

    // How many elements of at least `minimumSize` bytes each can still follow; bounds what a
    // count read from the peer may make us reserve.
    std::size_t mostElements(std::size_t minimumSize) const { return left_ / minimumSize; }
    bool atEnd() const { return left_ == 0; }
    // Throws `trailingBytes` when anything is left.
    void finish() const {
        if (left_ != 0) throw MessageError::trailingBytes();
    }

private:
    const std::uint8_t* take(std::size_t count) {
        if (count > left_) throw MessageError::truncated();
        const std::uint8_t* start = p_;
        p_ += count;
        left_ -= count;
        return start;
    }

    template <class T>
    static T bigEndian(const std::uint8_t* p) {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | p[i]);
        return value;
    }

    const std::uint8_t* p_;
    std::size_t left_;
};

}  // namespace amberglade
