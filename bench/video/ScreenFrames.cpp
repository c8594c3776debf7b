/*
 * Builds the benchmarks' input: it draws one tall page of random marks and cuts 32 overlapping
 * windows from it, each 4 rows further down, beside a sidebar painted the same way every time. The
 * finished BGRA frames are kept per size, so later calls for that size return the same vector. A
 * separate step turns such frames into planar YUV and keeps nothing, so each call converts afresh.
 */
#include "ScreenFrames.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <map>
#include <random>
#include <utility>

namespace amberglade::bench {

namespace {

constexpr int frameCount = 32;
constexpr int lineHeight = 20;
constexpr int sidebarWidth = 240;

// Stores the bytes in B, G, R, A order, as planar() tells swscale to read them. Nothing is
// clipped, so x and y must lie inside the frame.
void put(const PixelBuffer& frame, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* pixel = frame.mutableBytes() + static_cast<std::size_t>(y) * frame.bytesPerRow() + x * 4;
    pixel[0] = b;
    pixel[1] = g;
    pixel[2] = r;
    pixel[3] = 255;
}

// A page of text-like marks, taller than the screen so that it can scroll.
std::vector<std::uint8_t> page(int width, int height) {
    std::vector<std::uint8_t> ink(static_cast<std::size_t>(width) * height, 0);
    // The fixed seed draws the same marks in every run, which keeps results comparable.
    std::mt19937 random(7);
    for (int line = 0; line + lineHeight <= height; line += lineHeight) {
        int x = 8;
        while (x < width - 16) {
            const int word = 2 + int(random() % 9);
            // Letters start 8 pixels apart and are 6 wide; x is at most width - 17 here, so the
            // last dot falls at width - 12, inside the row.
            for (int letter = 0; letter < word && x < width - 16; ++letter, x += 8) {
                const std::uint32_t glyph = random();
                for (int gy = 0; gy < 10; ++gy) {
                    for (int gx = 0; gx < 6; ++gx) {
                        // A letter has 60 dots but the glyph only 32 bits, so its pattern starts
                        // over at dot 32 (gy 5, gx 2).
                        if ((glyph >> ((gy * 6 + gx) % 32)) & 1) {
                            ink[static_cast<std::size_t>(line + 5 + gy) * width + x + gx] = 1;
                        }
                    }
                }
            }
            x += 8;
        }
    }
    return ink;
}

}  // namespace

const std::vector<PixelBuffer>& scrollingDocument(int width, int height) {
    static std::map<std::pair<int, int>, std::vector<PixelBuffer>> cache;
    // A new size gets an empty vector here, which marks it as not built yet. Map entries stay
    // where they are, so references handed out earlier survive the adding of other sizes.
    auto& frames = cache[{width, height}];
    if (!frames.empty()) {
        return frames;
    }
    const int documentWidth = width - sidebarWidth;
    // The last frame, index 31, starts at row 124, so the 128 extra rows cover it.
    const int pageHeight = height + frameCount * 4;
    const std::vector<std::uint8_t> ink = page(documentWidth, pageHeight);
    for (int index = 0; index < frameCount; ++index) {
        PixelBuffer frame = PixelBuffer::allocate(width, height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < sidebarWidth; ++x) {
                put(frame, x, y, 40, 60 + 100 * y / height, 110);
            }
            const std::uint8_t* row = ink.data() + static_cast<std::size_t>(y + index * 4) * documentWidth;
            for (int x = 0; x < documentWidth; ++x) {
                const bool dark = row[x] != 0;
                put(frame, sidebarWidth + x, y, dark ? 30 : 250, dark ? 30 : 250, dark ? 40 : 245);
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<PlanarFrame> planar(const std::vector<PixelBuffer>& frames, bool fullChroma) {
    std::vector<PlanarFrame> result;
    for (const PixelBuffer& frame : frames) {
        const int width = frame.width();
        const int height = frame.height();
        const int chromaWidth = fullChroma ? width : width / 2;
        const int chromaHeight = fullChroma ? height : height / 2;
        PlanarFrame out;
        out.strides[0] = width;
        out.strides[1] = out.strides[2] = chromaWidth;
        out.planes[0].resize(static_cast<std::size_t>(width) * height);
        out.planes[1].resize(static_cast<std::size_t>(chromaWidth) * chromaHeight);
        out.planes[2].resize(static_cast<std::size_t>(chromaWidth) * chromaHeight);
        SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height,
                                         fullChroma ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr);
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Full-range RGB in, video-range YUV out, both by BT.709; 1 << 16 is 1.0 for contrast and
        // saturation. Without this call swscale would use its BT.601 default.
        sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        const std::uint8_t* source[4] = {frame.bytes(), nullptr, nullptr, nullptr};
        const int sourceStride[4] = {static_cast<int>(frame.bytesPerRow()), 0, 0, 0};
        std::uint8_t* target[4] = {out.planes[0].data(), out.planes[1].data(), out.planes[2].data(), nullptr};
        const int targetStride[4] = {out.strides[0], out.strides[1], out.strides[2], 0};
        sws_scale(sws, source, sourceStride, 0, height, target, targetStride);
        sws_freeContext(sws);
        result.push_back(std::move(out));
    }
    return result;
}

}  // namespace amberglade::bench
