/*
 * Encodes 8-bit 4:2:0 pictures to H.264 with libx264, one access unit per call and without delay.
 * openX264() turns a configuration into libx264 parameters and opens the encoder, and the returned
 * object keeps those parameters so that the bit rate can be changed while streaming.
 * x264ProfileFor() tests beforehand whether this libx264 accepts a profile, so that its result can
 * go into the configuration.
 */
#include "X264FrameEncoder.h"

#include "amberglade/session/CompressionSession.h"

#include <x264.h>

#include <algorithm>

namespace amberglade {

namespace {

constexpr const char* preset = "veryfast";

NalRole roleOf(int type) {
    switch (type) {
    case NAL_SPS:
    case NAL_PPS: return NalRole::parameterSet;
    case NAL_SLICE_IDR: return NalRole::keyframeSlice;
    default: return NalRole::other;
    }
}

// libx264 takes kilobits per second as an int. 8'000'000 becomes 8000, anything under 2000 becomes
// 1 rather than 0, and the upper bound keeps the cast in range.
int kilobits(std::int64_t bitsPerSecond) {
    return static_cast<int>(std::clamp<std::int64_t>(bitsPerSecond / 1000, 1, 2'000'000));
}

void applyRate(x264_param_t& param, std::int64_t bitsPerSecond) {
    const int rate = kilobits(bitsPerSecond);
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = rate;
    param.rc.i_vbv_max_bitrate = rate;
    // At 8000 kbit/s the buffer holds 4000 kbit, half a second of the rate. At 1 kbit/s the half
    // would be cut to 0, which libx264 takes as no buffer limit, hence the floor of 1.
    param.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(rate * rateBufferSeconds));
}

bool defaults(x264_param_t& param) { return x264_param_default_preset(&param, preset, "zerolatency") == 0; }

// Owns the open encoder and closes it. param_ holds the settings last accepted by libx264 and is
// the base for every later change of rate.
class X264FrameEncoder final : public FrameEncoder {
public:
    X264FrameEncoder(x264_t* encoder, const x264_param_t& param, int width, int height)
        : encoder_(encoder), param_(param), picture_(width, height, ChromaFormat::yuv420) {}
    ~X264FrameEncoder() override { x264_encoder_close(encoder_); }

    PlanarImage& input() override { return picture_; }

    std::int32_t encode(bool forceIdr, std::vector<NalUnit>& nals) override {
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        for (int i = 0; i < 3; ++i) {
            // libx264 reads straight from picture_, which therefore must be filled before this
            // call and left alone during it.
            in.img.plane[i] = picture_.plane(i);
            in.img.i_stride[i] = picture_.stride(i);
        }
        in.i_type = forceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
        // Timestamps count pictures rather than time, which is enough for libx264 to see them rise
        // by one each call. The capture time stays with the job.
        in.i_pts = nextPts_++;

        x264_picture_t out;
        x264_nal_t* output = nullptr;
        int count = 0;
        if (x264_encoder_encode(encoder_, &output, &count, &in, &out) < 0) {
            return CompressionStatus::encoderFailed;
        }
        nals.clear();
        for (int i = 0; i < count; ++i) {
            nals.push_back({roleOf(output[i].i_type), output[i].i_type,
                            ByteView(output[i].p_payload, static_cast<std::size_t>(output[i].i_payload))});
        }
        return CompressionStatus::ok;
    }

    std::int32_t setAverageBitRate(std::int64_t bitsPerSecond) override {
        // An encoder opened without a bit rate runs at constant quality, and this refuses to
        // switch it to rate control afterwards.
        if (param_.rc.i_rc_method != X264_RC_ABR) {
            return CompressionStatus::propertyNotSupported;
        }
        // The new rate goes into a copy, so when libx264 refuses it param_ still describes the
        // running encoder.
        x264_param_t changed = param_;
        applyRate(changed, bitsPerSecond);
        if (x264_encoder_reconfig(encoder_, &changed) < 0) {
            return CompressionStatus::parameterError;
        }
        param_ = changed;
        return CompressionStatus::ok;
    }

private:
    x264_t* encoder_;
    x264_param_t param_;
    PlanarImage picture_;
    std::int64_t nextPts_ = 0;
};

}  // namespace

std::string x264ProfileFor(std::string_view profileLevel) {
    std::string profile;
    if (profileLevel == ProfileLevel::h264ConstrainedHighAutoLevel) {
        profile = "high";
    } else if (profileLevel == ProfileLevel::h264ConstrainedBaselineAutoLevel) {
        profile = "baseline";
    } else {
        return {};
    }
    x264_param_t trial;
    // The profile is tried on throwaway parameters, so no encoder is opened just to find out
    // whether it is available.
    if (!defaults(trial) || x264_param_apply_profile(&trial, profile.c_str()) < 0) {
        return {};
    }
    return profile;
}

std::unique_ptr<FrameEncoder> openX264(const EncoderConfiguration& configuration, std::int32_t& status) {
    x264_param_t param;
    if (!defaults(param)) {
        status = CompressionStatus::encoderNotFound;
        return nullptr;
    }
    param.i_log_level = X264_LOG_NONE;
    param.i_width = configuration.width;
    param.i_height = configuration.height;
    param.i_csp = X264_CSP_I420;
    param.i_bitdepth = 8;
    param.i_fps_num = static_cast<std::uint32_t>(configuration.expectedFrameRate);
    param.i_fps_den = 1;
    // Rate control budgets per frame at the expected rate: a screen that changes seldom sends
    // frames seldom, and none of them may take the bits of the idle time before it.
    param.b_vfr_input = 0;
    // Keyframes only when asked; the session counts the keyframe interval in time.
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    // A scene cut would otherwise insert a keyframe nobody asked for.
    param.i_scenecut_threshold = 0;
    // A B-frame refers to a later picture, so it would have to wait for that picture to arrive.
    param.i_bframe = 0;
    // NAL units get a length in front instead of an Annex B start code, the form NalUnit
    // describes.
    param.b_annexb = 0;
    param.b_repeat_headers = 1;
    param.b_aud = 0;
    param.vui.i_colorprim = 1;  // BT.709
    param.vui.i_transfer = 1;
    param.vui.i_colmatrix = 1;
    param.vui.b_fullrange = 0;
    if (configuration.averageBitRate > 0) {
        applyRate(param, configuration.averageBitRate);
    }
    // Applied after the other settings, because a profile restricts what is already there.
    if (!configuration.profile.empty() && x264_param_apply_profile(&param, configuration.profile.c_str()) < 0) {
        status = CompressionStatus::parameterError;
        return nullptr;
    }
    x264_t* encoder = x264_encoder_open(&param);
    if (encoder == nullptr) {
        status = CompressionStatus::encoderFailed;
        return nullptr;
    }
    // Opening may adjust the parameters, so the ones in force are read back and
    // setAverageBitRate() starts from those.
    x264_encoder_parameters(encoder, &param);
    status = CompressionStatus::ok;
    return std::make_unique<X264FrameEncoder>(encoder, param, configuration.width, configuration.height);
}

}  // namespace amberglade
