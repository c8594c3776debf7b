#pragma once

#include "amberglade/app/Server.h"
#include "amberglade/core/NamedBoard.h"
#include "amberglade/core/SerialQueue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::app {

// What became of a share's files: the server's result, and what inside the shared folders their
// archives left out (SharedFiles.h), which the reply names after "sent".
struct ShareOutcome {
    Server::OfferResult offer;
    std::vector<std::string> leftOut;

    bool operator==(const ShareOutcome&) const = default;
};

// The host's end of sharing from the file manager. The share program leaves a request on the
// request board: an item with the request id, then one file:// URL item per shared file or folder.
// Every half second the host looks for a new request, takes it off the board and hands its files to
// `onShare`; once it learns what became of them it answers on the reply board with three lines: the
// request id, then "sent" and the Viewer's name, "none" and an empty line when no Viewer is
// connected, or "failed" and why nothing was offered. After "sent" a fourth line says what the
// folders' archives left out, when they left anything out. The reply's lines are its only
// structure: every field in it is written as one line, so a Viewer's name or a file's name cannot
// add lines of its own, and a request whose id is not one line is never answered. A share program
// that knows only "sent" and "none" takes "failed" for "none": it never shows a share that went
// nowhere as sent.
//
// Main queue only: creation, `start`, `poll`, `onShare` and its answer all run there. Board
// failures are logged and end that poll or answer; they never throw out of it.
class ShareRequests : public std::enable_shared_from_this<ShareRequests> {
public:
    static constexpr Duration pollInterval = std::chrono::milliseconds(500);

    // Watches the boards where this user's programs meet (NamedBoard). A request already on the
    // board is taken as seen, so a share left from before the host started is never answered.
    // None, with an error logged, when there is no usable runtime folder: the host then does not
    // watch for shares.
    static std::shared_ptr<ShareRequests> make(SerialQueue& mainQueue);

    // Called once per share, on the main queue, at once or later, with what became of the files.
    using Answer = std::function<void(const ShareOutcome&)>;
    // Hands the shared files on and answers. Unset: every share is answered as having no Viewer.
    std::function<void(std::vector<std::filesystem::path>, Answer)> onShare;

    // Polls every `pollInterval` for as long as the object lives. Call it once.
    void start();
    // One look at the request board, answering a new request when there is one.
    void poll();

private:
    ShareRequests(SerialQueue& mainQueue, NamedBoard requests, NamedBoard replies);

    void pollAndRepeat();
    void takeRequest();
    void handOn(const std::string& requestID, std::vector<std::filesystem::path> files);
    void answer(const std::string& requestID, std::size_t itemCount, const ShareOutcome& outcome);
    void logFailure(const NamedBoard::BoardError& error);

    SerialQueue& mainQueue_;
    NamedBoard requests_;
    NamedBoard replies_;
    // The request board's change count last taken as seen.
    std::int64_t lastChange_ = 0;
    // A failing board fails every poll the same way; it is logged once until a poll succeeds.
    std::optional<std::string> lastFailure_;
};

}  // namespace amberglade::app
