#include "amberglade/desktop/SoundCapturer.h"

#include <utility>

namespace amberglade::desktop {
namespace {

std::string describe(SoundCapturer::CaptureError::Kind kind, const std::string& detail) {
    const char* what = kind == SoundCapturer::CaptureError::Kind::noSoundServer ? "No sound server could be reached"
                                                                                : "The sound server ended the recording";
    return detail.empty() ? what : std::string(what) + ": " + detail;
}

}  // namespace

SoundCapturer::CaptureError::CaptureError(Kind kind, std::string detail)
    : kind(kind), detail(std::move(detail)), message_(describe(kind, this->detail)) {}

}  // namespace amberglade::desktop
