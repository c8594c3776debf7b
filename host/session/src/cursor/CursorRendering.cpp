/*
 * Prepares a pointer shape for sending. `renderAtDoubleSize` turns its premultiplied pixels into a
 * bitmap with straight alpha, and `fingerprint` hashes that bitmap together with the hot spot and
 * text flag, so a caller can compare one number instead of whole pictures.
 */
#include "cursor/CursorRendering.h"

#include <algorithm>
#include <cstddef>

namespace amberglade::session {

using desktop::PointerShape;

namespace {

// FNV-1a over 64 bits: fast enough for a small picture 15 times a second, and spreads well enough
// that two different pointers practically never share a value.
class Fnv1a {
public:
    void add(const std::uint8_t* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            state_ ^= bytes[i];
            state_ *= 0x100000001b3ULL;
        }
    }
    void add(std::int64_t value) {
        std::uint8_t bytes[8];
        // Taking the bytes by shifting, lowest first, makes the hash independent of the machine's
        // byte order.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
        add(bytes, sizeof bytes);
    }
    std::uint64_t result() const { return state_; }

private:
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// Alpha must not be 0, as it is the divisor. Adding half of it rounds to nearest: channel 64 at
// alpha 128 gives (16320 + 64) / 128 = 128. The cap catches a channel larger than its alpha, which
// would not fit a byte.
std::uint8_t unpremultiplied(std::uint32_t channel, std::uint32_t alpha) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
}

}  // namespace

std::optional<RgbaBitmap> renderAtDoubleSize(const PointerShape& shape) {
    if (shape.width <= 0 || shape.height <= 0) return std::nullopt;
    const auto width = static_cast<std::size_t>(shape.width);
    const auto height = static_cast<std::size_t>(shape.height);
    // Surplus pixels are accepted and ignored; too few would make the loop read past the end.
    if (shape.argb.size() < width * height) return std::nullopt;

    RgbaBitmap bitmap;
    bitmap.width = shape.width * cursorRenderScale;
    bitmap.height = shape.height * cursorRenderScale;
    const std::size_t rowBytes = static_cast<std::size_t>(bitmap.width) * 4;
    bitmap.rgba.assign(rowBytes * static_cast<std::size_t>(bitmap.height), 0);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t argb = shape.argb[y * width + x];
            const std::uint32_t alpha = argb >> 24;
            // Fully transparent pixels stay zero, whatever colour the server left in them.
            if (alpha == 0) continue;
            const std::uint8_t pixel[4] = {unpremultiplied((argb >> 16) & 0xff, alpha),
                                           unpremultiplied((argb >> 8) & 0xff, alpha),
                                           unpremultiplied(argb & 0xff, alpha), static_cast<std::uint8_t>(alpha)};
            // The source pixel at x = 1, y = 0 lands in columns 2 and 3 of rows 0 and 1, which are
            // bytes 8 to 15 of each row.
            for (std::size_t dy = 0; dy < cursorRenderScale; ++dy) {
                std::uint8_t* row = bitmap.rgba.data() + (y * cursorRenderScale + dy) * rowBytes;
                for (std::size_t dx = 0; dx < cursorRenderScale; ++dx) {
                    std::copy(pixel, pixel + 4, row + (x * cursorRenderScale + dx) * 4);
                }
            }
        }
    }
    return bitmap;
}

std::uint64_t fingerprint(const RgbaBitmap& picture, const PointerShape& shape) {
    Fnv1a hasher;
    hasher.add(picture.rgba.data(), picture.rgba.size());
    // The bytes alone do not tell 8 x 32 from 32 x 8.
    hasher.add(picture.width);
    hasher.add(picture.height);
    // The same picture with another hot spot must count as a new shape, because the pointer then
    // sits elsewhere relative to its position.
    hasher.add(shape.hotspotX);
    hasher.add(shape.hotspotY);
    hasher.add(shape.isText ? 1 : 0);
    return hasher.result();
}

}  // namespace amberglade::session
