/*
 * Builds a PNG file in memory: the signature, then a header chunk, one chunk with all compressed
 * rows, and an empty end chunk. `encodePng` checks the bitmap first, because the helpers rely on
 * its size and pixel count agreeing. Each chunk gets its length and checksum from `appendChunk`.
 */
#include "cursor/PngEncoding.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace amberglade::session {
namespace {

constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// A chunk's length field may not exceed this.
constexpr std::size_t longestChunk = 0x7fffffff;

// PNG stores its integers with the highest byte first, so 258 becomes 0, 0, 1, 2.
void appendBigEndian(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendChunk(Bytes& out, std::string_view type, const Bytes& data) {
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    // Kept as an index, not a pointer, because the inserts below may move the buffer.
    const std::size_t typeStart = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The checksum covers the type and the data, not the length.
    const uLong crc = crc32(crc32(0, Z_NULL, 0), out.data() + typeStart, static_cast<uInt>(out.size() - typeStart));
    appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

Bytes header(const RgbaBitmap& bitmap) {
    Bytes data;
    appendBigEndian(data, static_cast<std::uint32_t>(bitmap.width));
    appendBigEndian(data, static_cast<std::uint32_t>(bitmap.height));
    constexpr std::uint8_t bitDepth = 8, colorTypeRgba = 6, deflate = 0, adaptiveFiltering = 0, notInterlaced = 0;
    data.insert(data.end(), {bitDepth, colorTypeRgba, deflate, adaptiveFiltering, notInterlaced});
    return data;
}

// Every row is stored unfiltered (filter byte 0): a pointer is small and its doubled pixels
// already compress well.
std::optional<Bytes> compressedRows(const RgbaBitmap& bitmap) {
    const std::size_t rowBytes = static_cast<std::size_t>(bitmap.width) * 4;
    Bytes rows;
    // The extra byte per row is the filter byte: a 2 x 2 bitmap takes (8 + 1) * 2 = 18 bytes.
    rows.reserve((rowBytes + 1) * static_cast<std::size_t>(bitmap.height));
    for (std::size_t y = 0; y < static_cast<std::size_t>(bitmap.height); ++y) {
        rows.push_back(0);
        const auto start = bitmap.rgba.begin() + static_cast<std::ptrdiff_t>(y * rowBytes);
        rows.insert(rows.end(), start, start + static_cast<std::ptrdiff_t>(rowBytes));
    }
    // `size` goes into `compress2` as the room available, here zlib's worst case, and comes back
    // as the length written, to which the buffer is then cut.
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    Bytes compressed(size);
    if (compress2(compressed.data(), &size, rows.data(), static_cast<uLong>(rows.size()), Z_DEFAULT_COMPRESSION) !=
        Z_OK) {
        return std::nullopt;
    }
    compressed.resize(size);
    return compressed;
}

}  // namespace

std::optional<Bytes> encodePng(const RgbaBitmap& bitmap) {
    if (bitmap.width <= 0 || bitmap.height <= 0) return std::nullopt;
    const std::size_t pixelBytes = static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height) * 4;
    // The size must match exactly, since the rows are copied by width and height without further
    // checks. Staying below half of zlib's range leaves room for the filter bytes and the
    // compression bound.
    if (bitmap.rgba.size() != pixelBytes || pixelBytes > std::numeric_limits<uLong>::max() / 2) return std::nullopt;

    const std::optional<Bytes> rows = compressedRows(bitmap);
    if (!rows || rows->size() > longestChunk) return std::nullopt;

    Bytes png(std::begin(signature), std::end(signature));
    appendChunk(png, "IHDR", header(bitmap));
    appendChunk(png, "IDAT", *rows);
    // With no data, the length is 0 and the checksum covers the type alone.
    appendChunk(png, "IEND", {});
    return png;
}

}  // namespace amberglade::session
