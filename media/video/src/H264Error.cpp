/*
 * Maps an error's kind to fixed text; the status is left out.
 */
#include "amberglade/video/H264Error.h"

namespace amberglade {

const char* H264Error::what() const noexcept {
    return kind == Kind::missingParameterSets ? "Missing parameter sets" : "Video container failure";
}

}  // namespace amberglade
