/*
 * Gives each error code a fixed text; as string literals, the texts need no allocation and outlive
 * the error.
 */
#include "amberglade/video/encoder/VideoEncoderError.h"

namespace amberglade {

const char* VideoEncoderError::what() const noexcept {
    switch (code) {
    case Code::codecNotFound: return "No encoder for this codec";
    case Code::sizeNotSupported: return "The codec cannot encode pictures of this size";
    case Code::profileNotSupported: return "The codec does not offer this profile";
    case Code::settingNotSupported: return "The codec refused a setting";
    case Code::wrongFrameSize: return "The frame is not of the encoder's size";
    case Code::codecFailed: return "The codec failed";
    case Code::stopped: return "The encoder has ended";
    }
    // Reached only by a value that no case lists; without a `default`, compilers can warn about a
    // forgotten code.
    return "The video encoder failed";
}

}  // namespace amberglade
