#pragma once

#include "amberglade/core/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace amberglade {

// A run of bytes that a sample buffer carries. Copies share the same memory.
class BlockBuffer {
public:
    // Zero-filled memory of its own; a length of 0 fails with `VideoStatus::badLength`.
    static std::int32_t createWithMemoryBlock(std::size_t length, std::optional<BlockBuffer>& block);
    // Borrows memory that the caller keeps alive and unchanged for as long as the block is used;
    // lets an encoder hand out its output without copying it first.
    static BlockBuffer referencing(ByteView bytes);

    std::size_t dataLength() const { return length_; }
    ByteView bytes() const { return {data_, length_}; }

    // Copies `length` bytes from `offset` to `destination`; a range outside the block fails.
    std::int32_t copyDataBytes(std::size_t offset, std::size_t length, std::uint8_t* destination) const;
    // Overwrites bytes from `offset`; only memory the block owns can be written.
    std::int32_t replaceDataBytes(ByteView source, std::size_t offset);

private:
    BlockBuffer(std::shared_ptr<std::uint8_t[]> owned, const std::uint8_t* data, std::size_t length)
        : owned_(std::move(owned)), data_(data), length_(length) {}

    std::shared_ptr<std::uint8_t[]> owned_;
    const std::uint8_t* data_;
    std::size_t length_;
};

}  // namespace amberglade
