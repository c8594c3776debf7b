#include "ViewerModel.h"

#include <cstdlib>

namespace amberglade::testing {

std::uint32_t rgbAt(const PixelBuffer& picture, int x, int y) {
    const std::uint8_t* pixel =
        picture.bytes() + static_cast<std::size_t>(y) * picture.bytesPerRow() + static_cast<std::size_t>(x) * 4;
    return std::uint32_t{pixel[2]} << 16 | std::uint32_t{pixel[1]} << 8 | pixel[0];
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(int(a >> shift & 0xff) - int(b >> shift & 0xff)) > tolerance) return false;
    }
    return true;
}

void ViewerModel::take(const std::vector<Message>& messages) {
    for (; seen_ < messages.size(); ++seen_) {
        if (const auto* configuration = std::get_if<StreamConfiguration>(&messages[seen_])) {
            if (configuration->kind != kind_) continue;
            configuration_ = *configuration;
            decoder_ = std::make_unique<ReferenceDecoder>(configuration->codec == StreamConfiguration::Codec::hevc);
            ++configurations;
        } else if (const auto* frame = std::get_if<VideoFrame>(&messages[seen_])) {
            if (frame->kind != kind_) continue;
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

}  // namespace amberglade::testing
