#pragma once

#include "amberglade/core/Bytes.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace amberglade {

// Counts the bytes a payload will take, so the frame is allocated once at its final size.
// Same interface as ByteWriter.
class SizeCounter {
public:
    void u8(std::uint8_t) { size_ += 1; }
    void u16(std::uint16_t) { size_ += 2; }
    void u32(std::uint32_t) { size_ += 4; }
    void u64(std::uint64_t) { size_ += 8; }
    void f64(double) { size_ += 8; }
    void boolean(bool) { size_ += 1; }
    void bytes(ByteView data) { size_ += 4 + data.size(); }
    void text(std::string_view text) { size_ += 4 + text.size(); }

    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// Appends big-endian fields to a buffer whose capacity the caller has reserved.
class ByteWriter {
public:
    explicit ByteWriter(Bytes& out) : out_(out) {}

    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value) { bigEndian(value); }
    void u32(std::uint32_t value) { bigEndian(value); }
    void u64(std::uint64_t value) { bigEndian(value); }
    void f64(double value) { bigEndian(std::bit_cast<std::uint64_t>(value)); }
    void boolean(bool value) { out_.push_back(value ? 1 : 0); }
    void bytes(ByteView data) {
        u32(static_cast<std::uint32_t>(data.size()));
        out_.insert(out_.end(), data.begin(), data.end());
    }
    void text(std::string_view text) {
        u32(static_cast<std::uint32_t>(text.size()));
        out_.insert(out_.end(), text.begin(), text.end());
    }

private:
    template <class T>
    void bigEndian(T value) {
        const std::size_t start = out_.size();
        out_.resize(start + sizeof(T));
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            out_[start + i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
        }
    }

    Bytes& out_;
};

}  // namespace amberglade
