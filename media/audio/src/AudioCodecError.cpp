/*
 * Gives the codec error its fixed text, with a fallback after the switch.
 */
#include "amberglade/audio/AudioCodecError.h"

namespace amberglade {

const char* AudioCodecError::what() const noexcept {
    switch (kind) {
    case Kind::unsupported: return "The sound format or codec is not supported";
    }
    return "Sound codec error";
}

}  // namespace amberglade
