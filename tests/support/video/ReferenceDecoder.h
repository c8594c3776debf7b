#pragma once

#include "amberglade/core/Bytes.h"
#include "amberglade/video/PixelBuffer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;

namespace amberglade::testing {

struct NalHeader {
    int type;
    ByteView body;  // the NAL unit without its length
};

// Splits a sample of 4-byte length-prefixed NAL units; none when the lengths do not add up.
std::optional<std::vector<NalHeader>> splitAccessUnit(ByteView accessUnit, bool hevc);
int nalType(ByteView nal, bool hevc);

// The Annex B byte stream a Viewer's decoder would see: parameter sets (keyframes only), then the
// access unit's NAL units, each behind a start code.
Bytes annexB(const std::vector<Bytes>& parameterSets, ByteView accessUnit);

struct DecodedPicture {
    int width;
    int height;
    std::string pixelFormat;  // as FFmpeg names it: "yuv420p", "yuv444p"
    bool keyframe;
    std::string colorSpace;  // "bt709", ...
    bool fullRange;
    PixelBuffer bgra;                  // converted with the matrix and range the stream signals
    std::vector<std::uint8_t> centre;  // Y, Cb, Cr of the middle pixel
};

// FFmpeg's own H.264 or HEVC decoder, the independent reference for what the encoder emits.
class ReferenceDecoder {
public:
    explicit ReferenceDecoder(bool hevc);
    ~ReferenceDecoder();

    // Decodes one access unit in Annex B form; returns the pictures that came out (zero delay: one).
    std::vector<DecodedPicture> decode(const Bytes& annexBUnit);
    std::vector<DecodedPicture> flush();
    int errors() const { return errors_; }

private:
    std::vector<DecodedPicture> receive();

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    int errors_ = 0;
};

// Peak signal-to-noise ratio over the R, G and B samples of two frames of the same size.
double psnr(const PixelBuffer& a, const PixelBuffer& b);

}  // namespace amberglade::testing
