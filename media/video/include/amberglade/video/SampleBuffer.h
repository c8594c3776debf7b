#pragma once

#include "amberglade/video/BlockBuffer.h"
#include "amberglade/video/FormatDescription.h"
#include "amberglade/video/MediaTime.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace amberglade {

using SampleAttachmentValue = std::variant<bool, std::int64_t, double, std::string>;
// Per-sample facts an encoder attaches to its output, keyed by name.
using SampleAttachments = std::map<std::string, SampleAttachmentValue, std::less<>>;

namespace SampleAttachmentKey {
// True on a sample that a decoder cannot start from.
inline constexpr std::string_view notSync = "NotSync";
}  // namespace SampleAttachmentKey

struct SampleTiming {
    MediaTime duration;
    MediaTime presentationTime;
    MediaTime decodeTime;

    bool operator==(const SampleTiming&) const = default;
};

// One compressed video sample: its bytes (length-prefixed NAL units), the format that decodes it,
// its timing and its attachments. Each part may be missing, as with any container from outside.
struct SampleBuffer {
    std::optional<BlockBuffer> dataBuffer;
    std::shared_ptr<const FormatDescription> formatDescription;
    SampleTiming timing;
    // One dictionary per sample; absent when the producer attached nothing.
    std::optional<std::vector<SampleAttachments>> sampleAttachments;
};

}  // namespace amberglade
