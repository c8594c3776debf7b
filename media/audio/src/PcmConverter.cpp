/*
 * Sets up a libswresample context for one pair of formats and feeds PCM buffers through it. make
 * maps both formats to the library's terms and hands over only an initialised context, which the
 * converter owns and frees. convert then passes plane pointers and frame counts, and the context
 * keeps resampling state from one call to the next, so a converter must serve a single stream.
 */
#include "PcmConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <climits>
#include <cmath>
#include <vector>

namespace amberglade {

namespace {

// The library has separate formats for planar and interleaved samples; the wrong one would make it
// misread the plane pointers.
AVSampleFormat sampleFormat(const AudioFormat& format) {
    using Type = AudioFormat::SampleType;
    const bool planar = !format.interleaved;
    switch (format.sampleType) {
    case Type::float32: return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    case Type::float64: return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    case Type::int16: return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case Type::int32: return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    }
    return AV_SAMPLE_FMT_NONE;
}

// libswresample takes whole rates.
int wholeRate(double sampleRate) {
    // 44099.6 becomes 44100, while 0.4 rounds to 0 and is refused. 0 marks a rate that make cannot
    // use.
    const double rounded = std::round(sampleRate);
    return rounded >= 1 && rounded <= INT_MAX ? static_cast<int>(rounded) : 0;
}

}  // namespace

std::unique_ptr<PcmConverter> PcmConverter::make(const AudioFormat& from, const AudioFormat& to) {
    if (!from.isUsable() || !to.isUsable()) return nullptr;
    const int fromRate = wholeRate(from.sampleRate);
    const int toRate = wholeRate(to.sampleRate);
    if (fromRate == 0 || toRate == 0) return nullptr;

    AVChannelLayout fromLayout;
    AVChannelLayout toLayout;
    av_channel_layout_default(&fromLayout, static_cast<int>(from.channels));
    av_channel_layout_default(&toLayout, static_cast<int>(to.channels));
    SwrContext* context = nullptr;
    const int made = swr_alloc_set_opts2(&context, &toLayout, sampleFormat(to), toRate, &fromLayout, sampleFormat(from),
                                         fromRate, 0, nullptr);
    // The context keeps its own copies of the layouts, so these can go whether or not the call
    // worked.
    av_channel_layout_uninit(&fromLayout);
    av_channel_layout_uninit(&toLayout);
    if (made < 0 || context == nullptr) {
        // swr_free accepts a null context, so both kinds of failure can share this path.
        swr_free(&context);
        return nullptr;
    }
    // The options set above take effect only here; converting before a successful init fails.
    if (swr_init(context) < 0) {
        swr_free(&context);
        return nullptr;
    }
    return std::unique_ptr<PcmConverter>(new PcmConverter(context));
}

PcmConverter::~PcmConverter() { swr_free(&context_); }

ConverterStatus PcmConverter::convert(const PcmBuffer& input, PcmBuffer& output) {
    // The library counts frames in int, so larger counts would turn negative in the casts below.
    if (input.frameLength() > INT_MAX || output.frameCapacity() > INT_MAX) return ConverterStatus::error;
    // One pointer per plane: interleaved audio has a single entry, planar audio one for each
    // channel.
    std::vector<const std::uint8_t*> in(input.planeCount());
    for (std::uint32_t plane = 0; plane < input.planeCount(); ++plane) in[plane] = input.planeData(plane);
    std::vector<std::uint8_t*> out(output.planeCount());
    for (std::uint32_t plane = 0; plane < output.planeCount(); ++plane) out[plane] = output.planeData(plane);

    const int produced = swr_convert(context_, out.data(), static_cast<int>(output.frameCapacity()), in.data(),
                                     static_cast<int>(input.frameLength()));
    if (produced < 0) return ConverterStatus::error;
    // The count can be below the capacity, even 0 while the filter fills, so readers must go by
    // the frame length.
    output.setFrameLength(static_cast<std::uint32_t>(produced));
    return ConverterStatus::haveData;
}

}  // namespace amberglade
