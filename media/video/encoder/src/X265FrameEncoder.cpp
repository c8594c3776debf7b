#include "X265FrameEncoder.h"

#include "QuantizerControl.h"

#include "amberglade/video/encoder/VideoEncoderError.h"

#include <x265.h>

#include <optional>

namespace amberglade {

namespace {

constexpr const char* preset = "ultrafast";

const x265_api* library() { return x265_api_get(8); }

NalRole roleOf(std::uint32_t type) {
    switch (type) {
    case NAL_UNIT_VPS:
    case NAL_UNIT_SPS:
    case NAL_UNIT_PPS: return NalRole::parameterSet;
    case NAL_UNIT_CODED_SLICE_IDR_W_RADL:
    case NAL_UNIT_CODED_SLICE_IDR_N_LP: return NalRole::keyframeSlice;
    default: return NalRole::other;
    }
}

[[noreturn]] void fail(VideoEncoderError::Code code) { throw VideoEncoderError(code); }

struct ParamDeleter {
    const x265_api* api;
    void operator()(x265_param* param) const { api->param_free(param); }
};
using Param = std::unique_ptr<x265_param, ParamDeleter>;

Param defaults(const x265_api* api) {
    Param param(api->param_alloc(), ParamDeleter{api});
    if (param && api->param_default_preset(param.get(), preset, "zerolatency") < 0) {
        param.reset();
    }
    return param;
}

class X265FrameEncoder final : public FrameEncoder {
public:
    X265FrameEncoder(const x265_api* api, x265_encoder* encoder, Param param, int width, int height,
                     ChromaFormat chroma, std::optional<QuantizerControl> control)
        : api_(api),
          encoder_(encoder),
          param_(std::move(param)),
          picture_(width, height, chroma),
          control_(std::move(control)) {}
    ~X265FrameEncoder() override { api_->encoder_close(encoder_); }

    PlanarImage& input() override { return picture_; }

    void encode(bool forceIdr, std::vector<NalUnit>& nals) override {
        x265_picture in;
        api_->picture_init(param_.get(), &in);
        in.colorSpace = picture_.chroma() == ChromaFormat::yuv444 ? X265_CSP_I444 : X265_CSP_I420;
        in.bitDepth = 8;
        for (int i = 0; i < 3; ++i) {
            in.planes[i] = picture_.plane(i);
            in.stride[i] = picture_.stride(i);
        }
        in.sliceType = forceIdr ? X265_TYPE_IDR : X265_TYPE_AUTO;
        in.pts = nextPts_++;
        const int quantizer = control_ ? control_->quantizerFor(forceIdr) : 0;
        in.forceqp = control_ ? quantizer + 1 : 0;  // libx265 reads this field as quantiser + 1

        x265_nal* output = nullptr;
        std::uint32_t count = 0;
        const int produced = api_->encoder_encode(encoder_, &output, &count, &in, nullptr);
        if (produced < 0) {
            fail(VideoEncoderError::Code::codecFailed);
        }
        nals.clear();
        std::size_t bytes = 0;
        bool keyframe = false;
        for (std::uint32_t i = 0; produced > 0 && i < count; ++i) {
            const NalRole role = roleOf(output[i].type);
            nals.push_back({role, static_cast<int>(output[i].type), ByteView(output[i].payload, output[i].sizeBytes)});
            bytes += output[i].sizeBytes;
            keyframe = keyframe || role == NalRole::keyframeSlice;
        }
        if (control_ && !nals.empty()) {
            control_->record(bytes, quantizer, keyframe);
        }
    }

    void setAverageBitRate(std::int64_t bitsPerSecond) override {
        if (!control_) {
            fail(VideoEncoderError::Code::settingNotSupported);
        }
        control_->setBitRate(bitsPerSecond);
    }

private:
    const x265_api* api_;
    x265_encoder* encoder_;
    Param param_;
    PlanarImage picture_;
    std::optional<QuantizerControl> control_;
    std::int64_t nextPts_ = 0;
};

}  // namespace

std::unique_ptr<FrameEncoder> openX265(const CodecSettings& settings) {
    if (settings.profile != CodecProfile::libraryDefault && settings.profile != CodecProfile::hevcMain444) {
        fail(VideoEncoderError::Code::profileNotSupported);
    }
    const x265_api* api = library();
    if (api == nullptr) {
        fail(VideoEncoderError::Code::codecNotFound);
    }
    Param param = defaults(api);
    if (!param) {
        fail(VideoEncoderError::Code::codecNotFound);
    }
    const ChromaFormat chroma =
        settings.profile == CodecProfile::hevcMain444 ? ChromaFormat::yuv444 : ChromaFormat::yuv420;
    param->logLevel = X265_LOG_NONE;
    param->sourceWidth = settings.width;
    param->sourceHeight = settings.height;
    param->internalCsp = chroma == ChromaFormat::yuv444 ? X265_CSP_I444 : X265_CSP_I420;
    param->internalBitDepth = 8;
    param->fpsNum = static_cast<std::uint32_t>(settings.expectedFrameRate);
    param->fpsDenom = 1;
    // Zero delay: one frame thread, no lookahead and no B-frames, so each picture's access unit
    // comes out of the call that took it in.
    param->frameNumThreads = 1;
    param->lookaheadDepth = 0;
    param->bframes = 0;
    // Screen content moves in long straight runs (scrolling, dragged windows) that ultrafast's
    // diamond search misses, coding the moved text as residual instead. The wider search finds
    // them, and keeps a frame's cost nearly flat however far the content moved since the picture
    // before: otherwise each dropped frame makes the next one dearer, so later, so more drops.
    // Measured at 2560×1600 4:4:4, 20 Mbit/s, on scrolling text: 0.9 × the CPU a frame at
    // 39.9 dB PSNR instead of 33.7; a frame four scroll steps after its reference costs 1.15 × one
    // right after it, instead of 1.7 ×.
    param->searchMethod = X265_UMH_SEARCH;
    param->searchRange = 64;
    // Keyframes only when asked, and every keyframe an IDR that a decoder can start from.
    param->keyframeMax = -1;
    param->scenecutThreshold = 0;
    param->bHistBasedSceneCut = 0;
    param->bOpenGOP = 0;
    param->bAnnexB = 0;
    param->bRepeatHeaders = 1;
    param->bEmitInfoSEI = 0;
    // With psycho-visual optimisation libx265 codes 4:4:4 chroma six quantiser steps coarser,
    // which would undo what full colour is for: sharp coloured text.
    param->psyRd = 0;
    param->vui.bEnableVideoSignalTypePresentFlag = 1;
    param->vui.bEnableColorDescriptionPresentFlag = 1;
    param->vui.bEnableVideoFullRangeFlag = 0;
    param->vui.colorPrimaries = 1;  // BT.709
    param->vui.transferCharacteristics = 1;
    param->vui.matrixCoeffs = 1;
    std::optional<QuantizerControl> control;
    if (settings.averageBitRate > 0) {
        control.emplace(settings.width, settings.height, settings.expectedFrameRate, settings.averageBitRate);
        param->rc.rateControlMode = X265_RC_CQP;
        param->rc.qp = control->quantizerFor(true);
    }
    if (chroma == ChromaFormat::yuv444 && api->param_apply_profile(param.get(), "main444-8") < 0) {
        fail(VideoEncoderError::Code::profileNotSupported);
    }
    x265_encoder* encoder = api->encoder_open(param.get());
    if (encoder == nullptr) {
        fail(VideoEncoderError::Code::codecFailed);
    }
    return std::make_unique<X265FrameEncoder>(api, encoder, std::move(param), settings.width, settings.height, chroma,
                                              std::move(control));
}

}  // namespace amberglade
