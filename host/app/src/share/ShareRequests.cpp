#include "amberglade/app/ShareRequests.h"

#include "amberglade/app/SharedFiles.h"
#include "amberglade/core/Log.h"
#include "amberglade/core/SharePasteboards.h"
#include "amberglade/core/WhileAlive.h"

#include <QString>
#include <QUrl>

#include <algorithm>

namespace amberglade::app {
namespace {

// The path of a local file:// URL, percent-decoded; none for any other URL or text. A uri-list
// value may end in a line break, and holds exactly one URL here.
std::optional<std::filesystem::path> localFilePath(std::string value) {
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    const QUrl url(QString::fromStdString(value), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("file") || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    if (!url.host().isEmpty() && url.host() != QStringLiteral("localhost")) return std::nullopt;
    const std::string path = url.path(QUrl::FullyDecoded).toStdString();
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(path);
}

// The shared files of a request: every item but the id's must be one local file URL, else none.
std::optional<std::vector<std::filesystem::path>> sharedFiles(const std::vector<NamedBoard::Item>& items) {
    std::vector<std::filesystem::path> files;
    for (const auto& item : items) {
        if (item.contains(SharePasteboards::requestIDType)) continue;
        const auto url = item.find(SharePasteboards::fileURLType);
        if (url == item.end()) return std::nullopt;
        auto path = localFilePath(url->second);
        if (!path) return std::nullopt;
        files.push_back(std::move(*path));
    }
    if (files.empty()) return std::nullopt;
    return files;
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// The reply's lines are the protocol's: a name or a reason keeps to its own.
std::string oneLine(std::string text) {
    std::replace_if(text.begin(), text.end(), isLineBreak, ' ');
    return text;
}

std::string items(std::size_t count) { return count == 1 ? "1 item" : std::to_string(count) + " items"; }

}  // namespace

std::shared_ptr<ShareRequests> ShareRequests::make(SerialQueue& mainQueue) {
    try {
        NamedBoard requests(SharePasteboards::request);
        NamedBoard replies(SharePasteboards::reply);
        const std::int64_t current = requests.changeCount();
        std::shared_ptr<ShareRequests> watcher(new ShareRequests(mainQueue, std::move(requests), std::move(replies)));
        watcher->lastChange_ = current;
        return watcher;
    } catch (const NamedBoard::BoardError& error) {
        Log::connection().error("Not taking shares from the file manager: {}", error.description);
        return nullptr;
    }
}

ShareRequests::ShareRequests(SerialQueue& mainQueue, NamedBoard requests, NamedBoard replies)
    : mainQueue_(mainQueue), requests_(std::move(requests)), replies_(std::move(replies)) {}

void ShareRequests::start() {
    mainQueue_.assertCurrent();
    mainQueue_.asyncAfter(pollInterval, whileAlive(weak_from_this(), &ShareRequests::pollAndRepeat));
}

void ShareRequests::pollAndRepeat() {
    poll();
    mainQueue_.asyncAfter(pollInterval, whileAlive(weak_from_this(), &ShareRequests::pollAndRepeat));
}

void ShareRequests::poll() {
    mainQueue_.assertCurrent();
    try {
        takeRequest();
        lastFailure_.reset();
    } catch (const NamedBoard::BoardError& error) {
        logFailure(error);
    }
}

void ShareRequests::takeRequest() {
    const std::int64_t change = requests_.changeCount();
    if (change == lastChange_) return;
    // Between the share program's clear and its write the board is empty; leaving that change
    // unconsumed lets a later poll answer the request.
    if (requests_.types().empty()) return;
    lastChange_ = change;
    const auto requestID = requests_.string(SharePasteboards::requestIDType);
    // The reply starts with the id: one with a line break in it would write the reply's other lines.
    if (!requestID || std::any_of(requestID->begin(), requestID->end(), isLineBreak)) return;
    const auto files = sharedFiles(requests_.items());
    if (!files) return;
    requests_.clear();
    // Our own clearing is a change too; it must not count as a new request.
    lastChange_ = requests_.changeCount();
    handOn(*requestID, *files);
}

void ShareRequests::handOn(const std::string& requestID, std::vector<std::filesystem::path> files) {
    Answer answer = whileAlive(weak_from_this(), &ShareRequests::answer, requestID, files.size());
    if (!onShare) return answer({});
    onShare(std::move(files), std::move(answer));
}

void ShareRequests::answer(const std::string& requestID, std::size_t itemCount, const ShareOutcome& outcome) {
    mainQueue_.assertCurrent();
    using Outcome = Server::OfferResult::Outcome;
    const Server::OfferResult& offer = outcome.offer;
    std::string reply = requestID;
    switch (offer.outcome) {
    case Outcome::offered:
        reply += "\nsent\n" + oneLine(offer.text);
        if (!outcome.leftOut.empty()) reply += "\n" + oneLine(leftOutText(outcome.leftOut));
        break;
    case Outcome::noViewer: reply += "\nnone\n"; break;
    case Outcome::notOffered: reply += "\nfailed\n" + oneLine(offer.text); break;
    }
    // Why nothing was offered was logged where it was found.
    Log::connection().info("The file manager shared {}: {}", items(itemCount),
                           offer.outcome == Outcome::offered    ? "offered"
                           : offer.outcome == Outcome::noViewer ? "no device connected"
                                                                : "nothing offered");
    try {
        replies_.clear();
        replies_.write({{{SharePasteboards::replyType, reply}}});
    } catch (const NamedBoard::BoardError& error) {
        logFailure(error);
    }
}

void ShareRequests::logFailure(const NamedBoard::BoardError& error) {
    if (lastFailure_ == error.description) return;
    lastFailure_ = error.description;
    Log::connection().error("Couldn't read or answer a share from the file manager: {}", error.description);
}

}  // namespace amberglade::app
