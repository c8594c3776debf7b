#pragma once

#include "amberglade/share/ShareModel.h"

#include "amberglade/core/NamedBoard.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace amberglade::share {

// One share from the file manager: reads the shared files, hands them to the running host on the
// request board when the user presses Send, and follows the host's answer on the reply board into
// the model's phase. The boards are those of the folder where this user's programs meet
// (NamedBoard), opened when Send is pressed.
//
// GUI thread only; its waits run on Qt timers of its own, so it must outlive them (it owns them,
// so destroying it stops them). Never throws: a board that cannot be read or written counts as a
// host that does not answer.
class ShareViewController final : public QObject {
    Q_OBJECT
public:
    // How the share ends: 0 when it completed (the host took the files), 1 when the user cancelled.
    using End = std::function<void(int exitCode)>;

    // The reply board is read this many times, this far apart, before the host counts as absent.
    static constexpr int replyReads = 30;
    static constexpr int replyReadIntervalMs = 100;
    // A host that took the request off the board is at work on it (zipping a large folder takes
    // long): it is waited for this many more reads, ten minutes, before it counts as gone.
    static constexpr int takenRequestReads = 6000;
    // How long the sent phase shows before the share completes by itself.
    static constexpr int sentPauseMs = 1500;

    // `end` is called at most once. None: the share has nobody to tell how it ends, and ending it
    // does nothing.
    explicit ShareViewController(End end, QObject* parent = nullptr);

    ShareModel& model() { return model_; }

    // Takes the shared files from the program's arguments (without the program's own name) and
    // moves the phase to `nothing` or `ready`.
    void loadItems(const QStringList& arguments);
    // Writes a request for the current files and waits for the host's reply: `sending`, then
    // `sent`, `noDevice`, `failed` or `hostNotRunning`; after `sent` the share completes by itself,
    // unless the host left something out, which waits for the user's OK.
    void send();
    // Ends the share as cancelled by the user, or, once the host took the files, as completed.
    void cancel();

private:
    // One read of the reply board, then the next one or the end of the wait.
    void readReply(int attempt);
    void finish(int exitCode);

    ShareModel model_;
    End end_;
    QString requestID_;
    // The request reached the board, and, later, the host took it off.
    bool requestWritten_ = false;
    bool requestTaken_ = false;
    // Opened by send(); none when the runtime folder is not usable.
    std::unique_ptr<NamedBoard> requests_;
    std::unique_ptr<NamedBoard> replies_;
};

}  // namespace amberglade::share
