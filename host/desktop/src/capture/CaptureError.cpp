#include "amberglade/desktop/ScreenCapturer.h"

namespace amberglade::desktop {

const char* ScreenCapturer::CaptureError::what() const noexcept {
    switch (kind) {
    case Kind::displayNotFound: return "The display to capture was not found";
    case Kind::notRunning: return "The screen capture is not running";
    }
    return "Screen capture failed";
}

}  // namespace amberglade::desktop
