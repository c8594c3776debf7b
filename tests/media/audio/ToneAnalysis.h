#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace amberglade::testing {

// `frames` samples of a sine starting at phase 0 of frame `firstFrame`.
std::vector<float> sine(double frequency, double amplitude, double sampleRate, std::size_t frames,
                        std::size_t firstFrame = 0);

// The amplitude of the component at `frequency`, by correlation with a sine and a cosine.
double amplitudeAt(std::span<const float> samples, double frequency, double sampleRate);

// The frequency of a clean tone, from its rising zero crossings.
double dominantFrequency(std::span<const float> samples, double sampleRate);

double rms(std::span<const float> samples);

}  // namespace amberglade::testing
