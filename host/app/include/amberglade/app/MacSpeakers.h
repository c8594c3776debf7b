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

// Whether `settings` record outputs the speakers muted and have not given back.
bool hasMutedOutputs(const Settings& settings);

// Gives back the outputs recorded in `settings`, exactly as the speakers of a new host do at start
// (`restoreLeftovers`), without observing anything: for the privacy guard, which has no main queue.
// On the caller's thread; the settings and outputs are used by no other thread meanwhile.
void restoreLeftoverSound(std::shared_ptr<desktop::SoundOutputs> outputs, std::shared_ptr<Settings> settings);

}  // namespace amberglade::app
