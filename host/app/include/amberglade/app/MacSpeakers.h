#pragma once

#include "amberglade/app/Settings.h"
#include "amberglade/app/Speakers.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/desktop/SoundOutputs.h"

#include <memory>

namespace amberglade::app {

// Speakers that mute this computer's default output through `outputs`, and keep what they muted
// under the "mutedOutputs" setting until they give it back, so that a later run gives back what
// a crashed one left muted. An output that was muted before they came, or that the user unmuted
// meanwhile, is never touched when they give the sound back; one the sound server could not be
// asked about stays recorded and is given back once the server is there again.
//
// Lives on the GUI thread, whose queue is `mainQueue`; the outputs' news of a new default output
// is carried there (the speakers become `outputs`' one observer) and dropped once the speakers are
// gone. `mainQueue` must outlive `outputs`.
std::shared_ptr<Speakers> makeMacSpeakers(std::shared_ptr<desktop::SoundOutputs> outputs,
                                          std::shared_ptr<Settings> settings, SerialQueue& mainQueue);

}  // namespace amberglade::app
