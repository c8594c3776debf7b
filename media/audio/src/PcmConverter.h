#pragma once

#include "amberglade/audio/AudioFormat.h"
#include "amberglade/audio/AudioPacketEncoder.h"
#include "amberglade/audio/PcmBuffer.h"

#include <memory>

struct SwrContext;

namespace amberglade {

// Converts PCM between formats (rate, channels, sample type, interleaving) with libswresample.
// The converter keeps its filter state between calls, so consecutive buffers join seamlessly.
class PcmConverter {
public:
    // None when libswresample cannot convert between the two formats.
    static std::unique_ptr<PcmConverter> make(const AudioFormat& from, const AudioFormat& to);
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    // Converts every frame of `input` and sets `output`'s frame length to what came out; frames the
    // resampler holds back for its filter come out with the next buffer.
    ConverterStatus convert(const PcmBuffer& input, PcmBuffer& output);

private:
    explicit PcmConverter(SwrContext* context) : context_(context) {}

    SwrContext* context_;
};

}  // namespace amberglade
