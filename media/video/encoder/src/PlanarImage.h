#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace amberglade {

enum class ChromaFormat { yuv420, yuv444 };

// Three 8-bit planes (Y, Cb, Cr) in memory of its own, rows aligned for vectorised code: the
// picture an encoder reads and the pixel converter writes.
class PlanarImage {
public:
    PlanarImage(int width, int height, ChromaFormat chroma);

    ChromaFormat chroma() const { return chroma_; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::uint8_t* plane(int index) const { return planes_[index]; }
    int stride(int index) const { return strides_[index]; }

private:
    struct Free {
        void operator()(std::uint8_t* memory) const;
    };

    int width_;
    int height_;
    ChromaFormat chroma_;
    std::unique_ptr<std::uint8_t, Free> memory_;
    std::array<std::uint8_t*, 3> planes_{};
    std::array<int, 3> strides_{};
};

}  // namespace amberglade
