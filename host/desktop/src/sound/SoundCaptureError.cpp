/*
 * Builds the readable message of a capture error from its kind and the server's words.
 */
#include "amberglade/desktop/SoundCapturer.h"

#include <utility>

namespace amberglade::desktop {
namespace {

std::string describe(SoundCapturer::CaptureError::Kind kind, const std::string& detail) {
    const char* what = kind == SoundCapturer::CaptureError::Kind::noSoundServer
                           ? "No sound server could be reached"
                           : "The sound server ended the recording";
    return detail.empty() ? what : std::string(what) + ": " + detail;
}

}  // namespace

// The message reads the members because `serverWords` has been moved from; `kind` and `detail`
// must therefore be declared before `message_`.
SoundCapturer::CaptureError::CaptureError(Kind failure, std::string serverWords)
    : kind(failure), detail(std::move(serverWords)), message_(describe(kind, detail)) {}

}  // namespace amberglade::desktop
