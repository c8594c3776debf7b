// What the controlling side does with a chosen pair: keeps it alive, watches it for silence and
// unanswered checks, and probes better pairs for a while in case one of them starts working.
#include "agent/Round.h"

#include "amberglade/core/WhileAlive.h"

namespace amberglade::connectivity {

namespace {
using namespace std::chrono_literals;

constexpr Duration fastKeepaliveInterval = 200ms;
constexpr Duration slowKeepaliveInterval = 500ms;
// Nominating checks at the fast pace, the choice's own one included, before the pace slows down.
constexpr int fastKeepalives = 10;
constexpr Duration silenceTickInterval = 250ms;
constexpr Duration upgradeInterval = 1s;
constexpr Duration upgradeTime = 60s;
}  // namespace

void PathAgent::startKeepalive(const CandidatePair& pair) {
    std::weak_ptr<PathAgent> weak = weak_from_this();
    auto counter = std::make_shared<int>(1);
    round_->keepaliveTimer = std::make_unique<RepeatingTimer>(queue_, fastKeepaliveInterval, [weak, pair, counter] {
        if (const auto agent = weak.lock()) agent->keepaliveTick(pair, *counter);
    });
}

void PathAgent::keepaliveTick(const CandidatePair& pair, int& counter) {
    sendCheck(pair, true);
    ++counter;
    if (counter != fastKeepalives) return;
    // Replacing the timer from inside its own tick is safe: the tick runs on a copy of this closure.
    std::weak_ptr<PathAgent> weak = weak_from_this();
    auto slowCounter = std::make_shared<int>(counter);
    round_->keepaliveTimer = std::make_unique<RepeatingTimer>(queue_, slowKeepaliveInterval, [weak, pair, slowCounter] {
        if (const auto agent = weak.lock()) agent->keepaliveTick(pair, *slowCounter);
    });
}

void PathAgent::startSilenceWatch() {
    // One watch for the agent's life: it outlives later choices and restarts.
    if (silenceTimer_) return;
    std::weak_ptr<PathAgent> weak = weak_from_this();
    silenceTimer_ =
        std::make_unique<RepeatingTimer>(queue_, silenceTickInterval, whileAlive(weak, &PathAgent::silenceTick));
}

void PathAgent::silenceTick() {
    Round& round = *round_;
    if (!round.isChosen || round.isLossReported || !round.chosenPair) return;
    const auto now = clock().now();
    const auto silent = now - round.lastHeard;
    const auto unanswered = now - round.lastAnswered;
    if (silent > options_.silenceLimit || unanswered > options_.unansweredLimit) {
        round.isLossReported = true;
        if (lossHandler_) {
            const auto handler = lossHandler_;
            handler(silent > options_.silenceLimit ? Loss::silence : Loss::unanswered);
        }
        return;
    }
    if (silent > options_.silenceLimit / 3 || unanswered > options_.unansweredLimit / 3) {
        const auto pair = *round.chosenPair;
        sendCheck(pair, true);
    }
}

void PathAgent::startUpgradeTimer(const CandidatePair& pair) {
    Round& round = *round_;
    round.upgradeTimer.reset();
    const agent::PairRanking ranking(round.localSockets(), round.checking, round.preferredInterface);
    const std::vector<CandidatePair> better = ranking.betterThan(pair, round.checking);
    if (better.empty()) return;
    std::weak_ptr<PathAgent> weak = weak_from_this();
    const auto deadline = clock().now() + upgradeTime;
    round.upgradeTimer = std::make_unique<RepeatingTimer>(queue_, upgradeInterval, [weak, deadline, better] {
        const auto agent = weak.lock();
        if (!agent) return;
        if (agent->clock().now() >= deadline) {
            agent->round_->upgradeTimer.reset();
            return;
        }
        for (const auto& probe : better) agent->sendCheck(probe, false);
    });
}

}  // namespace amberglade::connectivity
