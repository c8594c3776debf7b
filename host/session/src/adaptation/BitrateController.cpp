/*
 * Cuts the bit rate fast under congestion and raises it slowly once the network is clean, between
 * a floor and the profile's own rate; one `update` call counts as one second, and none means the
 * rate stays.
 */
#include <algorithm>

#include "amberglade/session/StreamAdaptation.h"

namespace amberglade::session {
namespace {

constexpr std::int64_t highestFloor = 1'500'000;
constexpr int congestedSecondsBeforeCut = 3;
constexpr int cleanSecondsBeforeRaise = 5;

}  // namespace

BitrateController::BitrateController(int profileBitRate)
    : ceiling(profileBitRate),
      floor(static_cast<int>(
          std::min({std::int64_t{profileBitRate} * 3 / 10, std::int64_t{profileBitRate}, highestFloor}))),
      bitRate(profileBitRate) {}

std::optional<int> BitrateController::update(int dropsForNetwork, std::uint64_t ackDelay, bool noAcks) {
    // Drops alone may be the Viewer's decoder; slow acknowledgements alone may be a quiet picture.
    // Both together mean the network is full.
    isCongested = dropsForNetwork >= 1 && !noAcks && ackDelay >= congestedAckDelay;
    if (isCongested) {
        cleanSeconds = 0;
        congestedSeconds += 1;
        // A cut does not reset the count, so from the third congested second in a row each further
        // one cuts again: 5,000,000 goes to 3,333,333, 2,222,222 and then the floor of 1,500,000.
        if (congestedSeconds >= congestedSecondsBeforeCut && floor < bitRate) {
            bitRate = static_cast<int>(std::max(std::int64_t{floor}, std::int64_t{bitRate} * 2 / 3));
            return bitRate;
        }
        return std::nullopt;
    }
    congestedSeconds = 0;
    cleanSeconds += 1;
    // Raises come at 5, 7, 9 and so on clean seconds, each by a tenth of the ceiling.
    if (cleanSeconds >= cleanSecondsBeforeRaise && cleanSeconds % 2 == 1 && bitRate < ceiling) {
        bitRate = static_cast<int>(std::min(std::int64_t{bitRate} + ceiling / 10, std::int64_t{ceiling}));
        return bitRate;
    }
    return std::nullopt;
}

}  // namespace amberglade::session
