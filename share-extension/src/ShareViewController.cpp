#include "amberglade/share/ShareViewController.h"

#include "amberglade/core/SharePasteboards.h"
#include "amberglade/share/SharedFiles.h"

#include <QTimer>
#include <QUuid>

#include <optional>
#include <vector>

namespace amberglade::share {
namespace {

std::unique_ptr<NamedBoard> openBoard(const char* name) {
    try {
        return std::make_unique<NamedBoard>(name);
    } catch (const NamedBoard::BoardError&) {
        return nullptr;
    }
}

// The reply's lines; none when the board holds no reply or cannot be read.
QStringList replyLines(const NamedBoard& replies) {
    std::optional<std::string> text;
    try {
        text = replies.string(SharePasteboards::replyType);
    } catch (const NamedBoard::BoardError&) {}
    if (!text) return {};
    return QString::fromStdString(*text).split(QLatin1Char('\n'));
}

// The host clears the board when it takes a request; another share's request on it is not ours
// being worked on.
bool takenOffBoard(const NamedBoard& requests) {
    try {
        return !requests.string(SharePasteboards::requestIDType).has_value();
    } catch (const NamedBoard::BoardError&) {
        return false;
    }
}

void clearIgnoringFailure(NamedBoard& board) {
    try {
        board.clear();
    } catch (const NamedBoard::BoardError&) {
        // A board that cannot be cleared cannot hold a request the host could still read either.
    }
}

void singleShot(QObject* context, int ms, std::function<void()> action) {
    // Waits are meant exactly: no coarse timer slack.
    QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(action));
}

}  // namespace

ShareViewController::ShareViewController(End end, QObject* parent) : QObject(parent), end_(std::move(end)) {}

void ShareViewController::loadItems(const QStringList& arguments) {
    model_.setFiles(sharedFiles(arguments));
    model_.setPhase({model_.files().isEmpty() ? SharePhase::Kind::nothing : SharePhase::Kind::ready});
}

void ShareViewController::send() {
    requestID_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    requests_ = openBoard(SharePasteboards::request);
    replies_ = openBoard(SharePasteboards::reply);
    if (!requests_ || !replies_) {
        // Without a runtime folder of its own the user has no host that could read a request.
        model_.setPhase({SharePhase::Kind::hostNotRunning});
        return;
    }
    std::vector<NamedBoard::Item> request{{{SharePasteboards::requestIDType, requestID_.toStdString()}}};
    for (const auto& file : model_.files()) {
        request.push_back({{SharePasteboards::fileURLType, file.toString(QUrl::FullyEncoded).toStdString()}});
    }
    requestWritten_ = false;
    requestTaken_ = false;
    try {
        requests_->clear();
        requests_->write(request);
        requestWritten_ = true;
    } catch (const NamedBoard::BoardError&) {
        // A request that did not reach the board is never answered: the wait below ends it.
    }
    model_.setPhase({SharePhase::Kind::sending});
    singleShot(this, replyReadIntervalMs, [this] { readReply(0); });
}

void ShareViewController::readReply(int attempt) {
    const auto lines = replyLines(*replies_);
    // Replies to other requests, older ones included, are not ours: keep waiting.
    if (lines.size() >= 2 && lines[0] == requestID_) {
        const QString third = lines.size() > 2 ? lines[2] : QString();
        if (lines[1] == QStringLiteral("sent")) {
            const QString leftOut = lines.size() > 3 ? lines[3] : QString();
            model_.setPhase(SharePhase::sent(third, leftOut));
            // What was left out stays on screen until the user's OK.
            if (leftOut.isEmpty()) singleShot(this, sentPauseMs, [this] { finish(0); });
        } else if (lines[1] == QStringLiteral("failed")) {
            model_.setPhase(SharePhase::failed(third));
        } else {
            model_.setPhase({SharePhase::Kind::noDevice});
        }
        return;
    }
    if (requestWritten_ && !requestTaken_) requestTaken_ = takenOffBoard(*requests_);
    if (attempt + 1 < (requestTaken_ ? replyReads + takenRequestReads : replyReads)) {
        singleShot(this, replyReadIntervalMs, [this, attempt] { readReply(attempt + 1); });
        return;
    }
    // Nobody answered: take the request down so that a host started later does not act on it.
    if (!requestTaken_) clearIgnoringFailure(*requests_);
    model_.setPhase({SharePhase::Kind::hostNotRunning});
}

void ShareViewController::cancel() { finish(model_.phase().kind == SharePhase::Kind::sent ? 0 : 1); }

void ShareViewController::finish(int exitCode) {
    if (!end_) return;
    // Called at most once: a close after the share completed changes nothing.
    auto end = std::move(end_);
    end_ = nullptr;
    end(exitCode);
}

}  // namespace amberglade::share
