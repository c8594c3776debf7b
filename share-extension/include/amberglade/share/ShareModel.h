#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace amberglade::share {

// Where one share stands, from reading the shared items to the host's answer.
struct SharePhase {
    enum class Kind {
        sent,            // the host took the files for its connected Viewer, named by `device` (may be empty)
        loading,         // the shared items are being read
        nothing,         // none of the shared items is a local file
        ready,           // the files are known; waiting for Send or Cancel
        sending,         // the request is on the request board; waiting for the host's reply
        noDevice,        // the host answered that no Viewer is connected
        hostNotRunning,  // no reply came
        failed,          // the host offered the Viewer nothing, for the reason in `reason`
    };

    static SharePhase sent(QString device, QString leftOut = {}) {
        return {Kind::sent, std::move(device), {}, std::move(leftOut)};
    }
    static SharePhase failed(QString reason) { return {Kind::failed, {}, std::move(reason), {}}; }

    Kind kind = Kind::loading;
    // Only for `sent`; empty otherwise.
    QString device;
    // Only for `failed`, in the host's words; empty otherwise.
    QString reason;
    // Only for `sent`: what the host left out of the shared folders, in its words; empty when
    // nothing was, and otherwise.
    QString leftOut;

    bool operator==(const SharePhase&) const = default;
};

// The shared files and the phase of the share, which the sheet follows. Assigning a value equal to
// the current one notifies nobody. GUI thread only.
class ShareModel final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The shared files as local file URLs, in the order of the share.
    const QList<QUrl>& files() const { return files_; }
    void setFiles(const QList<QUrl>& files);

    const SharePhase& phase() const { return phase_; }
    void setPhase(const SharePhase& phase);

Q_SIGNALS:
    void filesChanged();
    void phaseChanged();

private:
    QList<QUrl> files_;
    SharePhase phase_;
};

}  // namespace amberglade::share
