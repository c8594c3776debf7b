// The restart search: attempts of gathering, offering and checking until one finds a path, the host
// declines the session, the time is up or the link closes.
#include "amberglade/away/AwayLink.h"
#include "amberglade/core/WhileAlive.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace amberglade::away {

using connectivity::PathAgent;
using connectivity::PathDescription;

namespace {

std::string milliseconds(Duration duration) { return std::to_string(roundedMilliseconds(duration)); }

std::string joined(const std::vector<std::string>& steps) {
    std::string text;
    for (const auto& step : steps) {
        if (!text.empty()) text += ", ";
        text += step;
    }
    return text;
}

enum class Stage { gathering, waitingForAnswer, checking };

const char* text(Stage stage) {
    switch (stage) {
    case Stage::gathering: return "gathering";
    case Stage::waitingForAnswer: return "waiting for the host's answer";
    case Stage::checking: return "checking";
    }
    return "";
}

}  // namespace

Awaitable<> AwayLink::search(std::shared_ptr<AwayLink> self, Dialing dialing,
                             std::shared_ptr<Cancellation> cancellation) {
    Clock& clock = self->queue_.clock();
    const Duration deadline = clock.now() + searchTime;
    const Duration checkTimeout = std::min(dialing.checkTimeout, longestRestartChecks);
    int count = 0;
    while (clock.now() < deadline && !cancellation->isCancelled()) {
        const int attempt = count + 1;
        const Duration start = clock.now();
        std::vector<std::string> steps;
        Stage stage = Stage::gathering;
        std::optional<std::string> preferred;
        std::optional<std::string> failure;
        bool declined = false;
        try {
            auto reading = onQueue(self->queue_, [&] { return self->allowedInterfaces(); });
            std::optional<std::set<std::string>> allowed = co_await std::move(reading);
            auto gathering = self->agent_->restart(std::nullopt, std::move(allowed));
            PathDescription description = co_await std::move(gathering);
            steps.push_back("gathered in " + milliseconds(clock.now() - start) + " ms");

            stage = Stage::waitingForAnswer;
            AwayOffer offer(std::move(description), dialing.options.wallClock(), self->session_);
            auto posting = AwayDialer::post(std::move(offer), dialing.macID, dialing.macKey, dialing.identity,
                                            dialing.rendezvous, dialing.options);
            AwayAnswer answer = co_await std::move(posting);
            steps.push_back("answered after " + milliseconds(clock.now() - start) + " ms");

            stage = Stage::checking;
            co_await onQueue(self->queue_, [&] { preferred = self->interface_; });
            auto checking = self->agent_->connect(std::move(answer.path), checkTimeout, preferred);
            co_await std::move(checking);
        } catch (const DialError& error) {
            declined = error.errorCase() == DialError::Case::declined;
            failure = error.what();
        } catch (const std::exception& error) {
            failure = error.what();
        }

        const std::string elapsed = milliseconds(clock.now() - start);
        auto reading = self->agent_->status();
        const PathAgent::Status status = co_await std::move(reading);
        if (!failure) {
            self->sendReport("Search " + std::to_string(attempt) + " found " +
                             status.pathDescription.value_or("a path") + " after " + elapsed + " ms, preferring " +
                             preferred.value_or("none") + " (" + joined(steps) + "): " + status.report);
            break;
        }
        if (declined) {
            self->sendReport("Search " + std::to_string(attempt) + ": the host no longer has this session");
            break;
        }
        self->sendReport("Search " + std::to_string(attempt) + " failed " + text(stage) + " after " + elapsed +
                         " ms (" + joined(steps) + "): " + *failure + "; " + status.report);
        const Duration pause = std::min(Duration(attempt * pauseStep), longestPause);
        auto pausing = sleepFor(clock, pause, cancellation);
        co_await std::move(pausing);
        ++count;
    }

    self->queue_.async(whileAlive(std::weak_ptr<AwayLink>(self), &AwayLink::finishRestart));
}

}  // namespace amberglade::away
