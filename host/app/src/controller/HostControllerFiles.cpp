#include "amberglade/app/HostController.h"

#include "amberglade/app/SharedFiles.h"
#include "amberglade/core/Log.h"

#include <system_error>

namespace amberglade::app {

using OfferResult = Server::OfferResult;

bool HostController::postFileWork(BlockingWorker::Job job) {
    try {
        sharing_.post(std::move(job));
        return true;
    } catch (const std::system_error& error) {
        Log::input().error("Couldn't start packing files for the Viewer: {}", error.what());
        return false;
    }
}

void HostController::offerCopiedFiles(std::vector<std::filesystem::path> files) {
    mainQueue_.assertCurrent();
    postFileWork([files = std::move(files), server = std::weak_ptr<Server>(server_)] {
        std::vector<std::filesystem::path> offered;
        for (const auto& file : files) {
            try {
                offered.push_back(makeShareable(file).path);
            } catch (const ShareError& error) {
                Log::input().error("Left a copied item out: {}", error.description);
            }
        }
        Log::input().info("This computer copied {} files, {} ready to offer", files.size(), offered.size());
        // Files that could not be offered are not replaced by the text that came with them.
        if (offered.empty()) return;
        if (const auto target = server.lock()) target->offerCopiedFiles(std::move(offered));
    });
}

void HostController::onShare(std::vector<std::filesystem::path> files, ShareRequests::Answer answer) {
    mainQueue_.assertCurrent();
    if (!viewerName_ || !server_) return answer({});
    // Whichever thread learns the result, the answer is given on the main queue.
    auto answerOnMain = [&mainQueue = mainQueue_, answer](const ShareOutcome& outcome) {
        mainQueue.async([answer, outcome] { answer(outcome); });
    };
    const bool posted = postFileWork([files = std::move(files), server = std::weak_ptr<Server>(server_), answerOnMain] {
        // All or nothing: the share window's answer then covers every item the user chose.
        std::vector<std::filesystem::path> offered;
        std::vector<std::string> leftOut;
        try {
            for (const auto& file : files) {
                Shareable shareable = makeShareable(file);
                offered.push_back(std::move(shareable.path));
                leftOut.insert(leftOut.end(), shareable.leftOut.begin(), shareable.leftOut.end());
            }
        } catch (const ShareError& error) {
            Log::connection().error("Offered the Viewer nothing of a share: {}", error.description);
            return answerOnMain({{OfferResult::Outcome::notOffered, error.description}, {}});
        }
        const auto target = server.lock();
        if (!target) return answerOnMain({});
        target->offerCopiedFiles(std::move(offered), [answerOnMain, leftOut](const OfferResult& result) {
            // Nothing was left out of an offer that was not made.
            const bool wasOffered = result.outcome == OfferResult::Outcome::offered;
            answerOnMain({result, wasOffered ? leftOut : std::vector<std::string>{}});
        });
    });
    if (!posted) answer({{OfferResult::Outcome::notOffered, "Amberglade Host couldn't start packing the files"}, {}});
}

}  // namespace amberglade::app
