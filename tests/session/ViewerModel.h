#pragma once

#include "PictureChecks.h"
#include "ReferenceDecoder.h"

#include "amberglade/protocol/Message.h"
#include "amberglade/video/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace amberglade::testing {

// What a Viewer makes of the messages of one stream kind (and, for thumbnails, one display): a
// decoder per `streamConfiguration`, keyframes decoded with that configuration's parameter sets,
// every other frame on its own.
class ViewerModel {
public:
    struct Picture {
        std::uint32_t displayID;
        StreamConfiguration::Codec codec;
        DecodedPicture decoded;
    };

    explicit ViewerModel(StreamKind kind = StreamKind::primary, std::optional<std::uint32_t> displayID = std::nullopt)
        : kind_(kind), displayID_(displayID) {}

    // Takes the messages not seen yet; `messages` grows between calls.
    void take(const std::vector<Message>& messages);

    std::vector<Picture> pictures;
    int configurations = 0;
    int framesWithoutConfiguration = 0;
    int picturesOfAnotherSize = 0;
    int errors = 0;

private:
    bool concerns(StreamKind kind, std::uint32_t displayID) const;

    StreamKind kind_;
    std::optional<std::uint32_t> displayID_;
    std::size_t seen_ = 0;
    StreamConfiguration configuration_;
    std::unique_ptr<ReferenceDecoder> decoder_;
    int countedErrors_ = 0;
};

}  // namespace amberglade::testing
