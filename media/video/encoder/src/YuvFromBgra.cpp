#include "YuvFromBgra.h"

#include <cstdint>

namespace amberglade {

namespace {

// 16 fractional bits: the sums of four pixels times the largest coefficient stay well inside 32
// bits, and the rounding error stays far below half a step.
constexpr int fraction = 16;

constexpr double kr = 0.2126;
constexpr double kb = 0.0722;
constexpr double lumaScale = 219.0 / 255.0;
constexpr double chromaScale = 224.0 / 255.0;

constexpr std::int32_t fixed(double value) {
    return static_cast<std::int32_t>(value * (1 << fraction) + (value < 0 ? -0.5 : 0.5));
}

// The green coefficients take what rounding left over, so white lands on exactly 235 and greys on
// exactly 128 whatever the other coefficients round to.
constexpr std::int32_t yR = fixed(kr * lumaScale);
constexpr std::int32_t yB = fixed(kb * lumaScale);
constexpr std::int32_t yG = fixed(lumaScale) - yR - yB;
constexpr std::int32_t uR = fixed(-kr / (2 * (1 - kb)) * chromaScale);
constexpr std::int32_t uB = fixed(0.5 * chromaScale);
constexpr std::int32_t uG = -uR - uB;
constexpr std::int32_t vR = fixed(0.5 * chromaScale);
constexpr std::int32_t vB = fixed(-kb / (2 * (1 - kr)) * chromaScale);
constexpr std::int32_t vG = -vR - vB;

constexpr std::int32_t lumaOffset = (16 << fraction) + (1 << (fraction - 1));
constexpr std::int32_t chromaOffset = (128 << fraction) + (1 << (fraction - 1));
// Sums of a 2×2 block carry two more bits.
constexpr std::int32_t blockOffset = (128 << (fraction + 2)) + (1 << (fraction + 1));

// Full-range input cannot leave the video range, so no clamping: the loops stay branch-free.
// The AVX2 clone doubles the lanes where the processor has it; every clone computes the same bytes.
// ThreadSanitizer instruments the resolver that picks a clone, and the loader runs it before the
// sanitizer's runtime is up, which crashes every program at start; such a build has one version.
#if defined(__SANITIZE_THREAD__)
#define AMBERGLADE_VECTOR_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AMBERGLADE_VECTOR_CLONES
#endif
#endif
#ifndef AMBERGLADE_VECTOR_CLONES
#define AMBERGLADE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

AMBERGLADE_VECTOR_CLONES
void lumaRow(const std::uint8_t* __restrict in, std::uint8_t* __restrict y, int width) {
    for (int x = 0; x < width; ++x) {
        const std::int32_t b = in[4 * x];
        const std::int32_t g = in[4 * x + 1];
        const std::int32_t r = in[4 * x + 2];
        y[x] = static_cast<std::uint8_t>((yR * r + yG * g + yB * b + lumaOffset) >> fraction);
    }
}

// Chroma of the full pairs of columns in rows `upper` and `lower` (the same row for a last odd row).
AMBERGLADE_VECTOR_CLONES
void blockChromaRow(const std::uint8_t* __restrict upper, const std::uint8_t* __restrict lower,
                    std::uint8_t* __restrict u, std::uint8_t* __restrict v, int pairs) {
    for (int x = 0; x < pairs; ++x) {
        const std::int32_t b = upper[8 * x] + upper[8 * x + 4] + lower[8 * x] + lower[8 * x + 4];
        const std::int32_t g = upper[8 * x + 1] + upper[8 * x + 5] + lower[8 * x + 1] + lower[8 * x + 5];
        const std::int32_t r = upper[8 * x + 2] + upper[8 * x + 6] + lower[8 * x + 2] + lower[8 * x + 6];
        u[x] = static_cast<std::uint8_t>((uR * r + uG * g + uB * b + blockOffset) >> (fraction + 2));
        v[x] = static_cast<std::uint8_t>((vR * r + vG * g + vB * b + blockOffset) >> (fraction + 2));
    }
}

AMBERGLADE_VECTOR_CLONES
void fullRow(const std::uint8_t* __restrict in, std::uint8_t* __restrict y, std::uint8_t* __restrict u,
             std::uint8_t* __restrict v, int width) {
    for (int x = 0; x < width; ++x) {
        const std::int32_t b = in[4 * x];
        const std::int32_t g = in[4 * x + 1];
        const std::int32_t r = in[4 * x + 2];
        y[x] = static_cast<std::uint8_t>((yR * r + yG * g + yB * b + lumaOffset) >> fraction);
        u[x] = static_cast<std::uint8_t>((uR * r + uG * g + uB * b + chromaOffset) >> fraction);
        v[x] = static_cast<std::uint8_t>((vR * r + vG * g + vB * b + chromaOffset) >> fraction);
    }
}

// A last odd column: its two pixels weigh as the four of a full block.
void lastColumnChroma(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* u, std::uint8_t* v) {
    const std::int32_t b = 2 * (upper[0] + lower[0]);
    const std::int32_t g = 2 * (upper[1] + lower[1]);
    const std::int32_t r = 2 * (upper[2] + lower[2]);
    *u = static_cast<std::uint8_t>((uR * r + uG * g + uB * b + blockOffset) >> (fraction + 2));
    *v = static_cast<std::uint8_t>((vR * r + vG * g + vB * b + blockOffset) >> (fraction + 2));
}

}  // namespace

int rowUnits(int height, ChromaFormat chroma) { return chroma == ChromaFormat::yuv420 ? (height + 1) / 2 : height; }

void convertRows(const BgraSource& source, PlanarImage& picture, int first, int last) {
    const auto row = [&](int index) { return source.pixels + static_cast<std::size_t>(index) * source.bytesPerRow; };
    const auto out = [&](int plane, int index) {
        return picture.plane(plane) + static_cast<std::size_t>(index) * static_cast<std::size_t>(picture.stride(plane));
    };
    const int width = source.width;
    if (picture.chroma() == ChromaFormat::yuv444) {
        for (int line = first; line < last; ++line) {
            fullRow(row(line), out(0, line), out(1, line), out(2, line), width);
        }
        return;
    }
    for (int pair = first; pair < last; ++pair) {
        const int top = 2 * pair;
        const int bottom = top + 1 < source.height ? top + 1 : top;
        lumaRow(row(top), out(0, top), width);
        if (bottom != top) {
            lumaRow(row(bottom), out(0, bottom), width);
        }
        blockChromaRow(row(top), row(bottom), out(1, pair), out(2, pair), width / 2);
        if (width % 2 != 0) {
            const int column = width - 1;
            lastColumnChroma(row(top) + 4 * column, row(bottom) + 4 * column, out(1, pair) + column / 2,
                             out(2, pair) + column / 2);
        }
    }
}

}  // namespace amberglade
