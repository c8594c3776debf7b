// What the controlling side does with a chosen pair: keeps it alive, watches it for silence and
// unanswered checks, and probes better pairs for a while in case one of them starts working.
#include "amberglade/connectivity/PathAgent.h"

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

void PathAgent::startKeepalive(const Pair& pair) {
    std::weak_ptr<PathAgent> weak = weak_from_this();
    auto counter = std::make_shared<int>(1);
    keepaliveTimer_ = std::make_unique<RepeatingTimer>(queue_, fastKeepaliveInterval, [weak, pair, counter] {
        if (const auto agent = weak.lock()) agent->keepaliveTick(pair, *counter);
    });
}

void PathAgent::keepaliveTick(const Pair& pair, int& counter) {
    sendCheck(pair, true);
    ++counter;
    if (counter != fastKeepalives) return;
    // Replacing the timer from inside its own tick is safe: the tick runs on a copy of this closure.
    std::weak_ptr<PathAgent> weak = weak_from_this();
    auto slowCounter = std::make_shared<int>(counter);
    keepaliveTimer_ = std::make_unique<RepeatingTimer>(queue_, slowKeepaliveInterval, [weak, pair, slowCounter] {
        if (const auto agent = weak.lock()) agent->keepaliveTick(pair, *slowCounter);
    });
}

void PathAgent::startSilenceWatch() {
    // One watch for the agent's life: it outlives later choices and restarts.
    if (silenceTimer_) return;
    std::weak_ptr<PathAgent> weak = weak_from_this();
    silenceTimer_ = std::make_unique<RepeatingTimer>(queue_, silenceTickInterval, [weak] {
        if (const auto agent = weak.lock()) agent->silenceTick();
    });
}

void PathAgent::silenceTick() {
    if (!isChosen_ || isLossReported_ || !chosenPair_) return;
    const auto now = clock().now();
    const auto silent = now - lastHeard_;
    const auto unanswered = now - lastAnswered_;
    if (silent > options_.silenceLimit || unanswered > options_.unansweredLimit) {
        isLossReported_ = true;
        if (lossHandler_) {
            const auto handler = lossHandler_;
            handler(silent > options_.silenceLimit ? Loss::silence : Loss::unanswered);
        }
        return;
    }
    if (silent > options_.silenceLimit / 3 || unanswered > options_.unansweredLimit / 3) {
        const auto pair = *chosenPair_;
        sendCheck(pair, true);
    }
}

void PathAgent::startUpgradeTimer(const Pair& pair) {
    upgradeTimer_.reset();
    const auto chosenRank = rank(pair);
    std::vector<Pair> better;
    for (const auto& candidate : checking_) {
        if (rank(candidate) < chosenRank) better.push_back(candidate);
    }
    if (better.empty()) return;
    std::weak_ptr<PathAgent> weak = weak_from_this();
    const auto deadline = clock().now() + upgradeTime;
    upgradeTimer_ = std::make_unique<RepeatingTimer>(queue_, upgradeInterval, [weak, deadline, better] {
        const auto agent = weak.lock();
        if (!agent) return;
        if (agent->clock().now() >= deadline) {
            agent->upgradeTimer_.reset();
            return;
        }
        for (const auto& probe : better) agent->sendCheck(probe, false);
    });
}

}  // namespace amberglade::connectivity
