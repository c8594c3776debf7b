/*
 * Implements a byte block that either owns zeroed memory or borrows the caller's. Both kinds read
 * through the same data pointer and length, while the owning pointer stays null for a borrowed
 * block and so doubles as the mark that writing is refused. Copies and writes check their range
 * first and report failure as a status, leaving memory untouched.
 */
#include "amberglade/video/BlockBuffer.h"

#include "amberglade/video/VideoStatus.h"

#include <cstring>

namespace amberglade {

namespace {
bool inside(std::size_t offset, std::size_t length, std::size_t total) {
    // Subtracting after the first test avoids the wrap-around of `offset + length`: with total 10,
    // offset 8 and length 3, 3 <= 2 fails.
    return offset <= total && length <= total - offset;
}
}  // namespace

std::int32_t BlockBuffer::createWithMemoryBlock(std::size_t length, std::optional<BlockBuffer>& block) {
    if (length == 0) {
        return VideoStatus::badLength;
    }
    std::shared_ptr<std::uint8_t[]> memory(new std::uint8_t[length]());
    // Taken before the move below empties `memory`.
    const std::uint8_t* data = memory.get();
    block = BlockBuffer(std::move(memory), data, length);
    return VideoStatus::ok;
}

BlockBuffer BlockBuffer::referencing(ByteView bytes) { return BlockBuffer(nullptr, bytes.data(), bytes.size()); }

std::int32_t BlockBuffer::copyDataBytes(std::size_t offset, std::size_t length, std::uint8_t* destination) const {
    if (!inside(offset, length, length_)) {
        return VideoStatus::badLength;
    }
    if (length > 0) {
        std::memcpy(destination, data_ + offset, length);
    }
    return VideoStatus::ok;
}

std::int32_t BlockBuffer::replaceDataBytes(ByteView source, std::size_t offset) {
    if (!owned_) {
        return VideoStatus::readOnlyBlock;
    }
    if (!inside(offset, source.size(), length_)) {
        return VideoStatus::badLength;
    }
    if (!source.empty()) {
        std::memcpy(owned_.get() + offset, source.data(), source.size());
    }
    return VideoStatus::ok;
}

}  // namespace amberglade
