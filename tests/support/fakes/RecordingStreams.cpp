#include "RecordingStreams.h"

namespace amberglade::testing {

void RecordingStreams::note(std::string call) {
    std::lock_guard lock(*mutex_);
    calls_->push_back(std::move(call));
}

}  // namespace amberglade::testing
