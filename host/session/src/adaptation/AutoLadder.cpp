/*
 * Moves an index down a list of profiles after sustained congestion at the lowest bit rate, and
 * back up after a much longer clean run; one `update` call counts as one second.
 */
#include <algorithm>

#include "amberglade/session/StreamAdaptation.h"

namespace amberglade::session {
namespace {

constexpr int congestedSecondsBeforeStepDown = 5;
constexpr int cleanSecondsBeforeStepUp = 30;

}  // namespace

// An empty list makes both `lowest` and `step` -1, and `update` then has no step to take in either
// direction.
AutoLadder::AutoLadder(const std::vector<StreamProfile>& rungs)
    : lowest(static_cast<int>(rungs.size()) - 1), step(std::min(lowest, 0)) {}

std::optional<int> AutoLadder::update(bool congested, bool atFloor) {
    if (congested) {
        cleanSeconds = 0;
        // Congestion above the floor is the bit-rate controller's to handle.
        if (!atFloor) {
            congestedAtFloor = 0;
            return std::nullopt;
        }
        congestedAtFloor += 1;
        if (congestedAtFloor >= congestedSecondsBeforeStepDown && step < lowest) {
            step += 1;
            // Starting again from zero makes the next step down wait for five more congested
            // seconds.
            congestedAtFloor = 0;
            return step;
        }
        return std::nullopt;
    }
    congestedAtFloor = 0;
    cleanSeconds += 1;
    if (cleanSeconds >= cleanSecondsBeforeStepUp && step > 0) {
        step -= 1;
        cleanSeconds = 0;
        return step;
    }
    return std::nullopt;
}

}  // namespace amberglade::session
