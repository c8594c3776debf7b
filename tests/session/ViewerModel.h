#pragma once

#include "ReferenceDecoder.h"

#include "amberglade/protocol/Message.h"
#include "amberglade/video/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace amberglade::testing {

// The colour 0xRRGGBB of a BGRA picture's pixel.
std::uint32_t rgbAt(const PixelBuffer& picture, int x, int y);

// Lossy coding moves colours a little; a picture that shows another colour or the wrong place is far off.
bool near(std::uint32_t a, std::uint32_t b, int tolerance = 40);

// What a Viewer makes of the messages of one stream kind: a decoder per `streamConfiguration`,
// keyframes decoded with that configuration's parameter sets, every other frame on its own.
class ViewerModel {
public:
    struct Picture {
        std::uint32_t displayID;
        StreamConfiguration::Codec codec;
        DecodedPicture decoded;
    };

    explicit ViewerModel(StreamKind kind = StreamKind::primary) : kind_(kind) {}

    // Takes the messages not seen yet; `messages` grows between calls.
    void take(const std::vector<Message>& messages);

    std::vector<Picture> pictures;
    int configurations = 0;
    int framesWithoutConfiguration = 0;
    int picturesOfAnotherSize = 0;
    int errors = 0;

private:
    StreamKind kind_;
    std::size_t seen_ = 0;
    StreamConfiguration configuration_;
    std::unique_ptr<ReferenceDecoder> decoder_;
    int countedErrors_ = 0;
};

}  // namespace amberglade::testing
