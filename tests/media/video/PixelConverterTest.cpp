#include "PixelConverter.h"
#include "TestPattern.h"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

namespace amberglade {
namespace {

int chromaWidth(const PlanarImage& picture) {
    return picture.chroma() == ChromaFormat::yuv420 ? (picture.width() + 1) / 2 : picture.width();
}

int chromaHeight(const PlanarImage& picture) {
    return picture.chroma() == ChromaFormat::yuv420 ? (picture.height() + 1) / 2 : picture.height();
}

std::uint8_t sample(const PlanarImage& picture, int plane, int x, int y) {
    return picture.plane(plane)[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.stride(plane)) + x];
}

// The largest difference between two pictures of one size in `plane`, over its samples alone and
// leaving out the last `skipColumns`.
int largestDifference(const PlanarImage& a, const PlanarImage& b, int plane, int skipColumns = 0) {
    const int width = (plane == 0 ? a.width() : chromaWidth(a)) - skipColumns;
    const int height = plane == 0 ? a.height() : chromaHeight(a);
    int largest = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            largest = std::max(largest, std::abs(int(sample(a, plane, x, y)) - int(sample(b, plane, x, y))));
        }
    }
    return largest;
}

// Random columns, every row alike: where libswscale's vertical chroma filter and a 2×2 mean agree.
PixelBuffer stripes(int width, int height, std::uint32_t seed) {
    const PixelBuffer row = testing::noise(width, 1, seed);
    PixelBuffer frame = PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        std::memcpy(frame.mutableBytes() + frame.bytesPerRow() * std::size_t(y), row.bytes(),
                    std::size_t(width) * PixelBuffer::bytesPerPixel);
    }
    return frame;
}

// The conversion's definition in floating point: BT.709 video range of each pixel, or of the mean
// of each 2×2 block for 4:2:0 chroma, a last odd column or row averaged on its own.
PlanarImage convertedExactly(const PixelBuffer& frame, ChromaFormat chroma) {
    PlanarImage picture(frame.width(), frame.height(), chroma);
    const auto channel = [&](int x, int y, int offset) {
        return double(frame.bytes()[frame.bytesPerRow() * std::size_t(y) + 4 * std::size_t(x) + std::size_t(offset)]);
    };
    const auto put = [&](int plane, int x, int y, double value) {
        picture.plane(plane)[std::size_t(y) * std::size_t(picture.stride(plane)) + std::size_t(x)] =
            static_cast<std::uint8_t>(std::lround(value));
    };
    const int step = chroma == ChromaFormat::yuv420 ? 2 : 1;
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            const double luma = 0.2126 * channel(x, y, 2) + 0.7152 * channel(x, y, 1) + 0.0722 * channel(x, y, 0);
            put(0, x, y, 16 + luma * 219 / 255);
            if (x % step != 0 || y % step != 0) {
                continue;
            }
            double r = 0, g = 0, b = 0;
            int count = 0;
            for (int dy = 0; dy < step && y + dy < frame.height(); ++dy) {
                for (int dx = 0; dx < step && x + dx < frame.width(); ++dx) {
                    r += channel(x + dx, y + dy, 2);
                    g += channel(x + dx, y + dy, 1);
                    b += channel(x + dx, y + dy, 0);
                    ++count;
                }
            }
            r /= count;
            g /= count;
            b /= count;
            const double mean = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            put(1, x / step, y / step, 128 + (b - mean) / 1.8556 * 224 / 255);
            put(2, x / step, y / step, 128 + (r - mean) / 1.5748 * 224 / 255);
        }
    }
    return picture;
}

// The same pixels in rows `padding` bytes longer than they need, the padding filled with a colour
// that would show if a conversion read it as pixels or stepped rows by the width.
PixelBuffer padded(const PixelBuffer& frame, int padding) {
    const std::size_t rowBytes = std::size_t(frame.width()) * PixelBuffer::bytesPerPixel;
    const std::size_t bytesPerRow = rowBytes + std::size_t(padding);
    std::shared_ptr<std::uint8_t> memory(new std::uint8_t[bytesPerRow * std::size_t(frame.height())],
                                         std::default_delete<std::uint8_t[]>());
    for (int y = 0; y < frame.height(); ++y) {
        std::uint8_t* row = memory.get() + bytesPerRow * std::size_t(y);
        std::memcpy(row, frame.bytes() + frame.bytesPerRow() * std::size_t(y), rowBytes);
        std::memset(row + rowBytes, 0xe0, std::size_t(padding));
    }
    return PixelBuffer(frame.width(), frame.height(), bytesPerRow, memory);
}

// libswscale's own conversion at the same size, as the converter made it before it had one of its
// own: bilinear chroma, BT.709, full-range RGB to video-range YUV.
PlanarImage convertedByFFmpeg(const PixelBuffer& frame, ChromaFormat chroma) {
    PlanarImage picture(frame.width(), frame.height(), chroma);
    SwsContext* sws = sws_getContext(frame.width(), frame.height(), AV_PIX_FMT_BGRA, frame.width(), frame.height(),
                                     chroma == ChromaFormat::yuv420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const std::uint8_t* from[4] = {frame.bytes(), nullptr, nullptr, nullptr};
    const int fromStride[4] = {static_cast<int>(frame.bytesPerRow()), 0, 0, 0};
    std::uint8_t* to[4] = {picture.plane(0), picture.plane(1), picture.plane(2), nullptr};
    const int toStride[4] = {picture.stride(0), picture.stride(1), picture.stride(2), 0};
    sws_scale(sws, from, fromStride, 0, frame.height(), to, toStride);
    sws_freeContext(sws);
    return picture;
}

// Sizes even and odd (a last chroma column or row of one pixel), rows with and without padding,
// and a height that splits into bands of unequal size on four threads.
struct SizeCase {
    const char* name;
    int width;
    int height;
    int padding;
    ChromaFormat chroma;
};

void PrintTo(const SizeCase& size, std::ostream* out) { *out << size.name; }

const SizeCase sizeCases[] = {
    {"I420_Even", 640, 360, 0, ChromaFormat::yuv420},     {"I420_OddPadded", 333, 187, 36, ChromaFormat::yuv420},
    {"I420_OddWidthTiny", 5, 6, 4, ChromaFormat::yuv420}, {"I444_EvenPadded", 640, 362, 64, ChromaFormat::yuv444},
    {"I444_Odd", 331, 185, 0, ChromaFormat::yuv444},
};

class PixelConverterSizes : public ::testing::TestWithParam<SizeCase> {};

// Within one step of the conversion's definition on noise, where any slip of a row, a column or a
// band shows; within one step of libswscale's conversion (what the encoder used before) wherever
// the two filters agree: everywhere but 4:2:0 chroma, which libswscale filters over four rows (1, 3,
// 3, 1) rather than two, and there on columns alike down the rows. And the threads meet without a
// seam, every byte as one thread makes it.
TEST_P(PixelConverterSizes, MatchesItsDefinitionLibswscaleAndTheSingleThreadedPicture) {
    const SizeCase& size = GetParam();
    const bool subsampled = size.chroma == ChromaFormat::yuv420;
    // libswscale mixes a last odd chroma column with a pixel beyond the row.
    const int oddColumn = subsampled ? size.width % 2 : 0;
    const PixelBuffer frames[] = {padded(testing::noise(size.width, size.height, 7), size.padding),
                                  padded(stripes(size.width, size.height, 11), size.padding)};
    for (const PixelBuffer& frame : frames) {
        const bool alikeDownRows = &frame == &frames[1];
        SCOPED_TRACE(alikeDownRows ? "stripes" : "noise");
        PixelConverter single(size.width, size.height, size.chroma, 1);
        PixelConverter threaded(size.width, size.height, size.chroma, PixelConverter::mostThreads);
        PlanarImage one(size.width, size.height, size.chroma);
        PlanarImage many(size.width, size.height, size.chroma);
        ASSERT_TRUE(single.convert(frame, one));
        ASSERT_TRUE(threaded.convert(frame, many));
        // A second frame on the same threads: the pool runs again rather than once.
        ASSERT_TRUE(threaded.convert(frame, many));
        const PlanarImage exact = convertedExactly(frame, size.chroma);
        const PlanarImage ffmpeg = convertedByFFmpeg(frame, size.chroma);
        for (int plane = 0; plane < 3; ++plane) {
            SCOPED_TRACE("plane " + std::to_string(plane));
            EXPECT_LE(largestDifference(one, exact, plane), 1);
            if (plane == 0 || !subsampled) {
                EXPECT_LE(largestDifference(one, ffmpeg, plane), 1);
            } else if (alikeDownRows) {
                EXPECT_LE(largestDifference(one, ffmpeg, plane, oddColumn), 1);
            }
            EXPECT_EQ(largestDifference(one, many, plane), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Unscaled, PixelConverterSizes, ::testing::ValuesIn(sizeCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Bars of the colours whose BT.709 video-range values are textbook: the range's ends for white and
// black, chroma at its centre for every grey, and the primaries' published triples.
TEST(PixelConverter, ColourBarsGiveTheirVideoRangeValues) {
    struct Bar {
        std::uint8_t red, green, blue;
        int y, cb, cr;
    };
    const Bar bars[] = {
        {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},     {128, 128, 128, 126, 128, 128},
        {1, 1, 1, 17, 128, 128},        {255, 0, 0, 63, 102, 240},   {0, 255, 0, 173, 42, 26},
        {0, 0, 255, 32, 240, 118},      {255, 255, 0, 219, 16, 138}, {0, 255, 255, 188, 154, 16},
    };
    constexpr int barWidth = 6;
    constexpr int height = 5;
    const int width = barWidth * int(std::size(bars));
    const PixelBuffer frame = PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Bar& bar = bars[x / barWidth];
            std::uint8_t* pixel = frame.mutableBytes() + frame.bytesPerRow() * std::size_t(y) + 4 * std::size_t(x);
            pixel[0] = bar.blue;
            pixel[1] = bar.green;
            pixel[2] = bar.red;
            pixel[3] = 255;
        }
    }
    for (const ChromaFormat chroma : {ChromaFormat::yuv420, ChromaFormat::yuv444}) {
        PixelConverter converter(width, height, chroma, 2);
        PlanarImage picture(width, height, chroma);
        ASSERT_TRUE(converter.convert(frame, picture));
        const int shift = chroma == ChromaFormat::yuv420 ? 1 : 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const Bar& bar = bars[x / barWidth];
                SCOPED_TRACE("bar " + std::to_string(x / barWidth) + " x " + std::to_string(x) + " y " +
                             std::to_string(y) + (shift != 0 ? " 4:2:0" : " 4:4:4"));
                ASSERT_EQ(sample(picture, 0, x, y), bar.y);
                ASSERT_EQ(sample(picture, 1, x >> shift, y >> shift), bar.cb);
                ASSERT_EQ(sample(picture, 2, x >> shift, y >> shift), bar.cr);
            }
        }
    }
}

// Slices converted on several threads meet without a seam when libswscale scales too, including
// slices whose rows straddle a chroma row.
TEST(PixelConverter, ScaledSlicesOnSeveralThreadsGiveTheSingleThreadedPicture) {
    for (const ChromaFormat chroma : {ChromaFormat::yuv420, ChromaFormat::yuv444}) {
        SCOPED_TRACE(chroma == ChromaFormat::yuv420 ? "4:2:0" : "4:4:4");
        const PixelBuffer source = testing::noise(1280, 802, 29);
        PixelConverter single(960, 602, chroma, 1);
        PixelConverter threaded(960, 602, chroma, PixelConverter::mostThreads);
        PlanarImage one(960, 602, chroma);
        PlanarImage many(960, 602, chroma);
        ASSERT_TRUE(single.convert(source, one));
        ASSERT_TRUE(threaded.convert(source, many));
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_EQ(largestDifference(one, many, plane), 0) << "plane " << plane;
        }
        // A picture of another size is not the converter's.
        PlanarImage other(962, 602, chroma);
        EXPECT_FALSE(threaded.convert(source, other));
    }
}

}  // namespace
}  // namespace amberglade
