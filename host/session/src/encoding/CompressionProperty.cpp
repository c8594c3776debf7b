/*
 * Maps each listed compression property to a fixed name, a view of a string literal that stays
 * valid for the whole run.
 */
#include "amberglade/session/CompressionSession.h"

namespace amberglade {

std::string_view nameOf(CompressionProperty key) {
    switch (key) {
    case CompressionProperty::profileLevel: return "ProfileLevel";
    case CompressionProperty::realTime: return "RealTime";
    case CompressionProperty::allowFrameReordering: return "AllowFrameReordering";
    case CompressionProperty::averageBitRate: return "AverageBitRate";
    case CompressionProperty::expectedFrameRate: return "ExpectedFrameRate";
    case CompressionProperty::maxKeyFrameIntervalDuration: return "MaxKeyFrameIntervalDuration";
    }
    // Reached only by a value that has no case above.
    return "Unknown";
}

}  // namespace amberglade
