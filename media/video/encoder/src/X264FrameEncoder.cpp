/*
 * Opens libx264 for zero-delay H.264 and wraps it as a `FrameEncoder`. `openX264` fills the
 * parameters in a fixed order: preset, own settings, rate, profile, then the opening itself. After
 * that the caller fills `input()` and calls `encode`, which lends those planes to the library and
 * lists the NAL units it gives back. The parameters in use are kept, since a later rate change
 * starts from them.
 */
#include "X264FrameEncoder.h"

#include "EncoderTuning.h"

#include "amberglade/video/encoder/VideoEncoderError.h"

#include <x264.h>

#include <algorithm>
#include <optional>

namespace amberglade {

namespace {

NalRole roleOf(int type) {
    switch (type) {
    case NAL_SPS:
    case NAL_PPS: return NalRole::parameterSet;
    case NAL_SLICE_IDR: return NalRole::keyframeSlice;
    default: return NalRole::other;
    }
}

// libx264 counts in kilobits: 5,000,000 bits per second become 5000, and anything under 2000
// becomes 1, never 0.
int kilobits(std::int64_t bitsPerSecond) {
    return static_cast<int>(std::clamp<std::int64_t>(bitsPerSecond / 1000, 1, 2'000'000));
}

void applyRate(x264_param_t& param, std::int64_t bitsPerSecond) {
    const int rate = kilobits(bitsPerSecond);
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = rate;
    param.rc.i_vbv_max_bitrate = rate;
    // Half a second of the rate, so 5000 kbit/s gives 2500 kbit. At 1 kbit/s the product truncates
    // to 0, which would switch the buffer limit off, hence the lower bound of 1.
    param.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(rate * rateBufferSeconds));
}

bool defaults(x264_param_t& param, X264Tuning tuning) {
    const char* preset = tuning == X264Tuning::light ? "ultrafast" : "veryfast";
    if (x264_param_default_preset(&param, preset, "zerolatency") != 0) {
        return false;
    }
    // The ultrafast preset turns CABAC and deblocking off; they are put back after it, since the
    // preset call overwrites the whole structure.
    if (tuning == X264Tuning::light) {
        param.b_cabac = 1;
        param.b_deblocking_filter = 1;
        param.i_deblocking_filter_alphac0 = 0;
        param.i_deblocking_filter_beta = 0;
    }
    return true;
}

// libx264's name for a profile; none for one it has no H.264 profile for.
std::optional<const char*> profileName(CodecProfile profile) {
    switch (profile) {
    // A present but null name means that no profile is to be applied, unlike `nullopt`, which
    // makes `openX264` refuse.
    case CodecProfile::libraryDefault: return nullptr;
    case CodecProfile::h264ConstrainedHigh: return "high";
    case CodecProfile::h264ConstrainedBaseline: return "baseline";
    case CodecProfile::hevcMain444: return std::nullopt;
    }
    return std::nullopt;
}

[[noreturn]] void fail(VideoEncoderError::Code code) { throw VideoEncoderError(code); }

class X264FrameEncoder final : public FrameEncoder {
public:
    X264FrameEncoder(x264_t* encoder, const x264_param_t& param, int width, int height)
        : encoder_(encoder), param_(param), picture_(width, height, ChromaFormat::yuv420) {}
    ~X264FrameEncoder() override { x264_encoder_close(encoder_); }

    PlanarImage& input() override { return picture_; }

    void encode(bool forceIdr, std::vector<NalUnit>& nals) override {
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        for (int i = 0; i < 3; ++i) {
            in.img.plane[i] = picture_.plane(i);
            in.img.i_stride[i] = picture_.stride(i);
        }
        // With no scene cuts and an endless keyframe interval, the automatic type gives an IDR
        // picture only at the start of the stream.
        in.i_type = forceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
        // A plain count of pictures: libx264 needs rising timestamps, and capture time plays no
        // part in its rate control here.
        in.i_pts = nextPts_++;

        x264_picture_t out;
        x264_nal_t* output = nullptr;
        int count = 0;
        if (x264_encoder_encode(encoder_, &output, &count, &in, &out) < 0) {
            fail(VideoEncoderError::Code::codecFailed);
        }
        nals.clear();
        for (int i = 0; i < count; ++i) {
            // The payload is not copied; it lies in the library's memory, which the next encode
            // call reuses.
            nals.push_back({roleOf(output[i].i_type), output[i].i_type,
                            ByteView(output[i].p_payload, static_cast<std::size_t>(output[i].i_payload))});
        }
    }

    void setAverageBitRate(std::int64_t bitsPerSecond) override {
        if (param_.rc.i_rc_method != X264_RC_ABR) {
            fail(VideoEncoderError::Code::settingNotSupported);
        }
        // Worked out on a copy, so that after a refusal `param_` still describes what the encoder
        // runs with.
        x264_param_t changed = param_;
        applyRate(changed, bitsPerSecond);
        if (x264_encoder_reconfig(encoder_, &changed) < 0) {
            fail(VideoEncoderError::Code::settingNotSupported);
        }
        param_ = changed;
    }

private:
    x264_t* encoder_;
    x264_param_t param_;
    PlanarImage picture_;
    std::int64_t nextPts_ = 0;
};

}  // namespace

std::unique_ptr<FrameEncoder> openX264(const CodecSettings& settings) {
    const std::optional<const char*> profile = profileName(settings.profile);
    if (!profile) {
        fail(VideoEncoderError::Code::profileNotSupported);
    }
    x264_param_t param;
    if (!defaults(param, x264TuningFor(settings))) {
        fail(VideoEncoderError::Code::codecNotFound);
    }
    param.i_log_level = X264_LOG_NONE;
    param.i_width = settings.width;
    param.i_height = settings.height;
    param.i_csp = X264_CSP_I420;
    param.i_bitdepth = 8;
    param.i_fps_num = static_cast<std::uint32_t>(settings.expectedFrameRate);
    param.i_fps_den = 1;
    // Rate control budgets per frame at the expected rate: a screen that changes seldom sends
    // frames seldom, and none of them may take the bits of the idle time before it.
    param.b_vfr_input = 0;
    // Keyframes only when asked; the encoding worker counts the keyframe interval in time.
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    // Otherwise a sudden change of the picture could bring a keyframe that nobody asked for.
    param.i_scenecut_threshold = 0;
    param.i_bframe = 0;
    // Length prefixes instead of start codes, and below, parameter sets repeated before each
    // keyframe, as `FrameEncoder` promises.
    param.b_annexb = 0;
    param.b_repeat_headers = 1;
    param.b_aud = 0;
    param.vui.i_colorprim = 1;  // BT.709
    param.vui.i_transfer = 1;
    param.vui.i_colmatrix = 1;
    param.vui.b_fullrange = 0;
    // Without a rate the preset's constant-quality mode stays, and `setAverageBitRate` will refuse
    // later.
    if (settings.averageBitRate > 0) {
        applyRate(param, settings.averageBitRate);
    }
    // Comes after the other settings because it restricts what they chose to what the profile
    // allows, for example CABAC under Baseline.
    if (*profile != nullptr && x264_param_apply_profile(&param, *profile) < 0) {
        fail(VideoEncoderError::Code::profileNotSupported);
    }
    x264_t* encoder = x264_encoder_open(&param);
    if (encoder == nullptr) {
        fail(VideoEncoderError::Code::codecFailed);
    }
    // Reads back the parameters as the library adjusted them on opening, so that later rate
    // changes build on the real ones.
    x264_encoder_parameters(encoder, &param);
    return std::make_unique<X264FrameEncoder>(encoder, param, settings.width, settings.height);
}

}  // namespace amberglade
