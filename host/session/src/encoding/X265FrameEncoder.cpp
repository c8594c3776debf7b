/*
 * Encodes 8-bit pictures to HEVC with libx265, in 4:4:4 or 4:2:0 depending on the profile, without
 * delay. Unlike the H.264 encoder it doesn't leave the bit rate to the library: libx265 runs at a
 * constant quantiser, and a QuantizerControl chooses that quantiser for each picture and is told
 * afterwards how large the result was. openX265() builds the parameters and the control, and the
 * encoder object then owns both along with the input picture.
 */
#include "X265FrameEncoder.h"

#include "QuantizerControl.h"

#include "amberglade/session/CompressionSession.h"

#include <x265.h>

#include <optional>

namespace amberglade {

namespace {

constexpr const char* preset = "ultrafast";

// Asks for the 8-bit build of the library. The result is null when the installed libx265 has none,
// so callers check it before use.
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

// Any name but main444-8, the empty one included, means 4:2:0. The same answer sets both the
// encoder's internal format and the layout of the input picture, which have to agree.
ChromaFormat chromaOf(const std::string& profile) {
    return profile == "main444-8" ? ChromaFormat::yuv444 : ChromaFormat::yuv420;
}

// Parameters must be freed through the same API table that allocated them, so the deleter carries
// it along.
struct ParamDeleter {
    const x265_api* api;
    void operator()(x265_param* param) const { api->param_free(param); }
};
using Param = std::unique_ptr<x265_param, ParamDeleter>;

// An empty result covers both a failed allocation and a refused preset.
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
    // The destructor body runs before the members are destroyed, so the encoder is closed while
    // param_ still exists.
    ~X265FrameEncoder() override { api_->encoder_close(encoder_); }

    PlanarImage& input() override { return picture_; }

    std::int32_t encode(bool forceIdr, std::vector<NalUnit>& nals) override {
        x265_picture in;
        // Fills the picture with defaults that fit the parameters, so it has to come before the
        // fields set below.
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
        // Quantiser 30 is passed as 31, while 0 forces nothing and leaves the choice to libx265.
        in.forceqp = control_ ? quantizer + 1 : 0;  // libx265 reads this field as quantiser + 1

        x265_nal* output = nullptr;
        std::uint32_t count = 0;
        const int produced = api_->encoder_encode(encoder_, &output, &count, &in, nullptr);
        if (produced < 0) {
            return CompressionStatus::encoderFailed;
        }
        nals.clear();
        std::size_t bytes = 0;
        bool keyframe = false;
        // When libx265 produced no picture the loop doesn't run, and the empty list tells the
        // worker that the frame was dropped.
        for (std::uint32_t i = 0; produced > 0 && i < count; ++i) {
            const NalRole role = roleOf(output[i].type);
            nals.push_back({role, static_cast<int>(output[i].type), ByteView(output[i].payload, output[i].sizeBytes)});
            bytes += output[i].sizeBytes;
            keyframe = keyframe || role == NalRole::keyframeSlice;
        }
        if (control_ && !nals.empty()) {
            // The control gets the size of the whole access unit, parameter sets included, and the
            // quantiser it was coded with. Whether it was a keyframe is read from the NAL units,
            // not from forceIdr, since the encoder makes its first picture an IDR unasked.
            control_->record(bytes, quantizer, keyframe);
        }
        return CompressionStatus::ok;
    }

    std::int32_t setAverageBitRate(std::int64_t bitsPerSecond) override {
        // Whether there is a control was settled when the encoder was opened: without an average
        // bit rate there is none, and one can't be added later.
        if (!control_) {
            return CompressionStatus::propertyNotSupported;
        }
        control_->setBitRate(bitsPerSecond);
        return CompressionStatus::ok;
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

std::string x265ProfileFor(std::string_view profileLevel) {
    if (profileLevel != ProfileLevel::hevcMain444AutoLevel) {
        return {};
    }
    const x265_api* api = library();
    // With no API the pointer is null too, so the deleter with its null table is never called.
    Param trial = api != nullptr ? defaults(api) : Param(nullptr, ParamDeleter{api});
    if (!trial) {
        return {};
    }
    trial->internalCsp = X265_CSP_I444;
    // Profile checks look at the chroma format, so 4:4:4 is set before main444-8 is tried.
    if (api->param_apply_profile(trial.get(), "main444-8") < 0) {
        return {};
    }
    return "main444-8";
}

std::unique_ptr<FrameEncoder> openX265(const EncoderConfiguration& configuration, std::int32_t& status) {
    const x265_api* api = library();
    Param param = api != nullptr ? defaults(api) : Param(nullptr, ParamDeleter{api});
    if (!param) {
        status = CompressionStatus::encoderNotFound;
        return nullptr;
    }
    const ChromaFormat chroma = chromaOf(configuration.profile);
    param->logLevel = X265_LOG_NONE;
    param->sourceWidth = configuration.width;
    param->sourceHeight = configuration.height;
    param->internalCsp = chroma == ChromaFormat::yuv444 ? X265_CSP_I444 : X265_CSP_I420;
    param->internalBitDepth = 8;
    param->fpsNum = static_cast<std::uint32_t>(configuration.expectedFrameRate);
    param->fpsDenom = 1;
    // Zero delay: one frame thread, no lookahead and no B-frames, so each picture's access unit
    // comes out of the call that took it in.
    param->frameNumThreads = 1;
    param->lookaheadDepth = 0;
    param->bframes = 0;
    // Keyframes only when asked, and every keyframe an IDR that a decoder can start from.
    param->keyframeMax = -1;
    // Both kinds of scene cut detection are off, as either could place a keyframe that wasn't
    // asked for.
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
    // Without these two flags the colour values below would not be written into the stream, and a
    // decoder would have to guess them.
    param->vui.bEnableColorDescriptionPresentFlag = 1;
    param->vui.bEnableVideoFullRangeFlag = 0;
    param->vui.colorPrimaries = 1;  // BT.709
    param->vui.transferCharacteristics = 1;
    param->vui.matrixCoeffs = 1;
    std::optional<QuantizerControl> control;
    if (configuration.averageBitRate > 0) {
        control.emplace(configuration.width, configuration.height, configuration.expectedFrameRate,
                        configuration.averageBitRate);
        // Constant quantiser mode keeps the library's own rate control out of the way of the
        // per-picture values. The starting value is the one for a keyframe, because the first
        // picture is one.
        param->rc.rateControlMode = X265_RC_CQP;
        param->rc.qp = control->quantizerFor(true);
    }
    if (!configuration.profile.empty() && api->param_apply_profile(param.get(), configuration.profile.c_str()) < 0) {
        status = CompressionStatus::parameterError;
        return nullptr;
    }
    x265_encoder* encoder = api->encoder_open(param.get());
    if (encoder == nullptr) {
        status = CompressionStatus::encoderFailed;
        return nullptr;
    }
    status = CompressionStatus::ok;
    // The parameters move into the encoder object, which needs them for every picture_init. On the
    // failure paths above, Param frees them instead.
    return std::make_unique<X265FrameEncoder>(api, encoder, std::move(param), configuration.width, configuration.height,
                                              chroma, std::move(control));
}

}  // namespace amberglade
