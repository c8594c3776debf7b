/*
 * Moves H.264 access units between plain byte vectors and sample buffers, and tells keyframes by
 * their attachments. Reading copies a sample's block out; writing copies the bytes into a new
 * block and joins it with a format description and a time. Parameter sets and descriptions go
 * through the helpers shared with HEVC. Failed block operations surface as H264Error.
 */
#include "amberglade/video/H264.h"

#include "ParameterSets.h"
#include "amberglade/video/VideoStatus.h"

namespace amberglade::H264 {

Bytes accessUnit(const SampleBuffer& sample) {
    if (!sample.dataBuffer) {
        throw H264Error::status(VideoStatus::noDataBuffer);
    }
    const BlockBuffer& block = *sample.dataBuffer;
    Bytes bytes(block.dataLength());
    const std::int32_t status = block.copyDataBytes(0, bytes.size(), bytes.data());
    if (status != 0) {
        throw H264Error::status(status);
    }
    return bytes;
}

bool isKeyframe(const SampleBuffer& sample) noexcept {
    // A sample counts as a keyframe unless its first attachments hold notSync as a true bool; no
    // attachments, an empty list, a missing entry or a value of another type all give true.
    if (!sample.sampleAttachments || sample.sampleAttachments->empty()) {
        return true;
    }
    const SampleAttachments& first = sample.sampleAttachments->front();
    const auto entry = first.find(SampleAttachmentKey::notSync);
    if (entry == first.end()) {
        return true;
    }
    const bool* notSync = std::get_if<bool>(&entry->second);
    return notSync == nullptr || !*notSync;
}

std::vector<Bytes> parameterSets(const FormatDescription& format) {
    return detail::parameterSetsOf(format, VideoCodecType::h264);
}

std::shared_ptr<const FormatDescription> formatDescription(const std::vector<Bytes>& parameterSets) {
    return detail::describe(VideoCodecType::h264, parameterSets);
}

SampleBuffer sampleBuffer(ByteView accessUnit, std::shared_ptr<const FormatDescription> format,
                          MediaTime presentationTime) {
    std::optional<BlockBuffer> block;
    std::int32_t status = BlockBuffer::createWithMemoryBlock(accessUnit.size(), block);
    if (status != 0 || !block) {
        throw H264Error::status(status);
    }
    status = block->replaceDataBytes(accessUnit, 0);
    if (status != 0) {
        throw H264Error::status(status);
    }
    SampleBuffer sample;
    sample.dataBuffer = std::move(block);
    sample.formatDescription = std::move(format);
    // Only the presentation time is known here, so the other two times are explicitly invalid.
    sample.timing = {MediaTime::invalid(), presentationTime, MediaTime::invalid()};
    return sample;
}

}  // namespace amberglade::H264
