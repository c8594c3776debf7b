/*
 * Makes sine tones and measures them again, so that tests can judge sound by numbers. The
 * measuring functions return 0 when the samples give them nothing to work with.
 */
#include "ToneAnalysis.h"

#include <cmath>
#include <numbers>

namespace amberglade::testing {

std::vector<float> sine(double frequency, double amplitude, double sampleRate, std::size_t frames,
                        std::size_t firstFrame) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // Time counts from the absolute frame number, so buffers made one after another join
        // without a jump in phase.
        const double t = static_cast<double>(firstFrame + i) / sampleRate;
        samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
    }
    return samples;
}

double amplitudeAt(std::span<const float> samples, double frequency, double sampleRate) {
    if (samples.empty()) return 0;
    double inPhase = 0;
    double quadrature = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double angle = 2 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate;
        inPhase += samples[i] * std::sin(angle);
        quadrature += samples[i] * std::cos(angle);
    }
    const double n = static_cast<double>(samples.size());
    // Combining both sums makes the result independent of the tone's phase. The factor 2 makes up
    // for a squared sine averaging one half; the result is exact over whole periods.
    return 2 * std::hypot(inPhase, quadrature) / n;
}

double dominantFrequency(std::span<const float> samples, double sampleRate) {
    // Positions of rising crossings, interpolated between samples.
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // With `<` on one side and `>=` on the other, a sample of exactly zero counts once.
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            // Going from -0.2 to 0.6 puts the crossing 0.25 of a sample after the first.
            const double position = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0) first = position;
            last = position;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // n crossings enclose n - 1 periods.
    return (crossings - 1) * sampleRate / (last - first);
}

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float sample : samples) sum += double(sample) * sample;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace amberglade::testing
