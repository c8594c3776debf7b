/*
 * Reads the length-prefixed fields, a 32-bit count and then that many bytes, and returns them as
 * copies that do not depend on the payload's memory.
 */
#include "ByteReader.h"

#include "Utf8.h"

namespace amberglade {

Bytes ByteReader::bytes() {
    const std::uint32_t count = u32();
    const std::uint8_t* start = take(count);
    return Bytes(start, start + count);
}

Bytes ByteReader::bytes(std::size_t mostBytes) {
    const std::uint32_t count = u32();
    // Tested before the cap, so a count that runs past the payload is reported as truncated even
    // when it also exceeds mostBytes.
    if (count > left_) throw MessageError::truncated();
    if (count > mostBytes) throw MessageError::invalidValue();
    const std::uint8_t* start = take(count);
    return Bytes(start, start + count);
}

std::string ByteReader::text() {
    const std::uint32_t count = u32();
    const std::uint8_t* start = take(count);
    if (!isValidUtf8(ByteView(start, count))) throw MessageError::invalidValue();
    return std::string(reinterpret_cast<const char*>(start), count);
}

}  // namespace amberglade
