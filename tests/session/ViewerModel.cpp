/*
 * Turns the messages a Viewer received into decoded pictures and counts what does not fit. A
 * configuration replaces the decoder, and later frames are decoded against it; messages of other
 * streams are passed over.
 */
#include "ViewerModel.h"

namespace amberglade::testing {

// `seen_` survives between calls, so pass the same list with messages added at its end: after 5
// messages, a list of 8 handles only the last 3.
void ViewerModel::take(const std::vector<Message>& messages) {
    for (; seen_ < messages.size(); ++seen_) {
        if (const auto* configuration = std::get_if<StreamConfiguration>(&messages[seen_])) {
            if (!concerns(configuration->kind, configuration->displayID)) continue;
            configuration_ = *configuration;
            decoder_ = std::make_unique<ReferenceDecoder>(configuration->codec == StreamConfiguration::Codec::hevc);
            ++configurations;
        } else if (const auto* frame = std::get_if<VideoFrame>(&messages[seen_])) {
            if (!concerns(frame->kind, frame->displayID)) continue;
            // A frame for a display other than the configured one is counted and dropped, never
            // decoded.
            if (!decoder_ || frame->displayID != configuration_.displayID) {
                ++framesWithoutConfiguration;
                continue;
            }
            const std::vector<Bytes> none;
            const auto& sets = frame->isKeyframe ? configuration_.parameterSets : none;
            for (DecodedPicture& decoded : decoder_->decode(annexB(sets, frame->data))) {
                if (decoded.width != int(configuration_.width) || decoded.height != int(configuration_.height))
                    ++picturesOfAnotherSize;
                pictures.push_back({frame->displayID, configuration_.codec, std::move(decoded)});
            }
            errors += decoder_->errors() - countedErrors_;
            countedErrors_ = decoder_->errors();
        }
    }
}

bool ViewerModel::concerns(StreamKind kind, std::uint32_t displayID) const {
    return kind == kind_ && (!displayID_ || displayID == *displayID_);
}

}  // namespace amberglade::testing
