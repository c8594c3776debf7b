#pragma once

#include "FrameEncoder.h"

namespace amberglade {

// How much analysis libx264 spends per picture, chosen per stream from its settings alone (the
// encoder is not told which profile asked for it). Measured on scrolling text at each profile's
// rate against ffmpeg's libx264 presets (bench/video/compare_presets.sh):
// - `light` is libx264's ultrafast with CABAC and the deblocking filter back on. Those two cost
//   little where bits are few and win back most of what ultrafast loses: 720p60 at 4 Mbit/s
//   takes 7.7 ms of CPU a frame from BGRA (ffmpeg's ultrafast 8.0–8.3, veryfast 11.8) at
//   27.7 dB PSNR (ultrafast 24.4, veryfast 27.8). At 20 Mbit/s and 2560×1600 it reaches
//   veryfast's PSNR (36.3 dB, SSIM 0.987 against 0.988) at 0.6–0.7 × its CPU.
// - `thorough` is libx264's veryfast, worth its CPU where bits per pixel are few and pictures
//   large: 1080p60 at 8 Mbit/s scores SSIM 0.956 against 0.936 for `light`, 4K at 20 Mbit/s
//   0.952 against 0.944.
enum class X264Tuning { light, thorough };

// `light` for 60 frames a second and more at up to 1280×720 (the low-latency profile, whose
// frames must leave within their interval), and wherever the rate allows 0.12 bits a pixel and
// more (the quality mode, thumbnails); `thorough` otherwise, and for constant quality.
X264Tuning x264TuningFor(const CodecSettings& settings);

}  // namespace amberglade
