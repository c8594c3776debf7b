/*
 * Lays the three planes out one after another in a single aligned allocation, with strides rounded
 * up so that each row starts on a 64-byte boundary.
 */
#include "PlanarImage.h"

#include <cstdlib>
#include <new>

namespace amberglade {

namespace {
constexpr std::size_t alignment = 64;

// Rounds up to a multiple of 64: 1366 becomes 1408, while 1920 stays as it is.
int aligned(int bytes) { return static_cast<int>((bytes + alignment - 1) / alignment * alignment); }
}  // namespace

void PlanarImage::Free::operator()(std::uint8_t* memory) const { std::free(memory); }

PlanarImage::PlanarImage(int width, int height, ChromaFormat chroma) : width_(width), height_(height), chroma_(chroma) {
    const bool subsampled = chroma == ChromaFormat::yuv420;
    const int chromaWidth = subsampled ? (width + 1) / 2 : width;
    const int chromaHeight = subsampled ? (height + 1) / 2 : height;
    strides_ = {aligned(width), aligned(chromaWidth), aligned(chromaWidth)};
    const std::array<int, 3> rows = {height, chromaHeight, chromaHeight};
    std::size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        // Whole strides keep the total a multiple of 64, as `aligned_alloc` asks, and start the
        // next plane aligned too.
        total += static_cast<std::size_t>(strides_[i]) * static_cast<std::size_t>(rows[i]);
    }
    memory_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(alignment, total)));
    if (!memory_) {
        throw std::bad_alloc();
    }
    std::uint8_t* next = memory_.get();
    for (int i = 0; i < 3; ++i) {
        planes_[i] = next;
        next += static_cast<std::size_t>(strides_[i]) * static_cast<std::size_t>(rows[i]);
    }
}

}  // namespace amberglade
