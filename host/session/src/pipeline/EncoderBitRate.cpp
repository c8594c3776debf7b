/*
 * Passes the rate on and turns a VideoEncoderError into a log line, so the caller carries on;
 * other exceptions still propagate.
 */
#include "pipeline/EncoderBitRate.h"

#include "amberglade/core/Log.h"

namespace amberglade::session {

void setBitRate(VideoEncoder& encoder, std::int64_t bitsPerSecond) {
    try {
        encoder.setBitRate(bitsPerSecond);
    } catch (const VideoEncoderError& error) {
        Log::encoding().error("Encoder bit rate {} refused: {}", bitsPerSecond, error.what());
    }
}

}  // namespace amberglade::session
