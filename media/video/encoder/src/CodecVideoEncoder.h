#pragma once

#include "FrameEncoder.h"

#include "amberglade/video/encoder/VideoEncoder.h"

#include <memory>

namespace amberglade {

// A video encoder on the codec library that `open` opens: HEVC 4:4:4 for full colour where it
// opens, H.264 in Constrained High, Constrained Baseline or the library's default profile
// otherwise, the first that opens. Throws VideoEncoderError when no H.264 encoder opens.
std::shared_ptr<VideoEncoder> makeVideoEncoder(const VideoEncoder::Settings& settings, const CodecOpener& open);

}  // namespace amberglade
