/*
 * Sorts the NAL units of one picture into parameter sets and picture data and fills a sample
 * buffer from them. New parameter sets replace the stored format description; a picture without
 * any reuses the stored one, so the order of calls matters. The data block borrows the encoder's
 * memory if the pieces adjoin and is gathered into a copy otherwise.
 */
#include "AccessUnitPackager.h"

#include "amberglade/session/CompressionSession.h"
#include "amberglade/video/H264.h"

#include <algorithm>
#include <vector>

namespace amberglade {

namespace {

// Adds up the sizes first so that one block holds everything, then copies each piece behind the
// one before. The first status other than 0 ends the loop and is returned; after a failed creation
// the block is therefore never touched.
std::int32_t gather(const std::vector<ByteView>& pieces, std::optional<BlockBuffer>& block) {
    std::size_t total = 0;
    for (ByteView piece : pieces) {
        total += piece.size();
    }
    std::int32_t status = BlockBuffer::createWithMemoryBlock(total, block);
    std::size_t offset = 0;
    for (ByteView piece : pieces) {
        if (status != 0) {
            break;
        }
        status = block->replaceDataBytes(piece, offset);
        offset += piece.size();
    }
    return status;
}

// Each NAL unit must start with its own length, as the sample form needs.
bool lengthPrefixed(ByteView nal) {
    // A unit with nothing behind its length field is refused too.
    if (nal.size() <= static_cast<std::size_t>(H264::nalLengthSize)) {
        return false;
    }
    const std::size_t length =
        std::size_t{nal[0]} << 24 | std::size_t{nal[1]} << 16 | std::size_t{nal[2]} << 8 | std::size_t{nal[3]};
    // The prefix counts only what follows it: with a four-byte prefix, a unit of 9 bytes must
    // state 5.
    return length == nal.size() - H264::nalLengthSize;
}

// Each piece must end exactly where the next begins. A parameter set lying between two pieces
// breaks the run, and a single piece always passes.
bool backToBack(const std::vector<ByteView>& pieces) {
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i - 1].data() + pieces[i - 1].size() != pieces[i].data()) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::int32_t AccessUnitPackager::package(std::span<const NalUnit> nals, MediaTime presentationTime,
                                         SampleBuffer& sample) {
    std::vector<const NalUnit*> parameterSets;
    std::vector<ByteView> pieces;
    bool keyframe = false;
    for (const NalUnit& nal : nals) {
        if (!lengthPrefixed(nal.bytes)) {
            return CompressionStatus::encoderFailed;
        }
        if (nal.role == NalRole::parameterSet) {
            parameterSets.push_back(&nal);
        } else {
            pieces.push_back(nal.bytes);
            keyframe = keyframe || nal.role == NalRole::keyframeSlice;
        }
    }
    // Parameter sets alone make no sample. Leaving here also keeps the stored description as it
    // was.
    if (pieces.empty()) {
        return CompressionStatus::encoderFailed;
    }
    if (!parameterSets.empty()) {
        // Stable, so several sets of one type keep the order in which the encoder gave them.
        std::stable_sort(parameterSets.begin(), parameterSets.end(),
                         [](const NalUnit* a, const NalUnit* b) { return a->type < b->type; });
        std::vector<Bytes> sets;
        for (const NalUnit* nal : parameterSets) {
            // The description takes the bare sets, so the length prefix is cut off; the prefix
            // size is passed separately.
            const ByteView body = nal->bytes.subspan(H264::nalLengthSize);
            sets.emplace_back(body.begin(), body.end());
        }
        std::shared_ptr<const FormatDescription> format;
        if (FormatDescription::create(codec_, std::move(sets), H264::nalLengthSize, format) != 0) {
            return CompressionStatus::encoderFailed;
        }
        // Replaced only after creation succeeded, so a failure leaves the previous description in
        // place.
        format_ = std::move(format);
    }

    std::optional<BlockBuffer> block;
    if (backToBack(pieces)) {
        block = BlockBuffer::referencing(ByteView(pieces.front().data(), pieces.back().data() + pieces.back().size()));
    } else if (const std::int32_t status = gather(pieces, block); status != 0) {
        return status;
    }
    sample.dataBuffer = std::move(block);
    sample.formatDescription = format_;
    sample.timing = {MediaTime::invalid(), presentationTime, MediaTime::invalid()};
    SampleAttachments attachments;
    // A sample counts as a sync point unless marked otherwise, so only pictures without a keyframe
    // slice get the attachment.
    if (!keyframe) {
        attachments.emplace(SampleAttachmentKey::notSync, true);
    }
    sample.sampleAttachments = std::vector<SampleAttachments>{std::move(attachments)};
    return CompressionStatus::ok;
}

}  // namespace amberglade
