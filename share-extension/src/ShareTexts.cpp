#include "amberglade/share/ShareTexts.h"

#include <QFileInfo>

namespace amberglade::share {

using Kind = SharePhase::Kind;

QString ShareTexts::items(const QList<QUrl>& files) {
    // A name is never translated.
    if (files.size() == 1) return QFileInfo(files.front().toLocalFile()).fileName();
    return tr("%n items", nullptr, static_cast<int>(files.size()));
}

QString ShareTexts::title(const SharePhase& phase, const QList<QUrl>& files) {
    switch (phase.kind) {
    case Kind::loading:
    case Kind::ready:
    case Kind::sending: return tr("Send %1 to your iPhone or iPad").arg(items(files));
    case Kind::nothing: return tr("Nothing to send");
    case Kind::noDevice: return tr("No device is connected");
    case Kind::hostNotRunning: return tr("Amberglade Host isn't running");
    case Kind::sent: return phase.device.isEmpty() ? tr("Sent") : tr("Sent to %1").arg(phase.device);
    case Kind::failed: return tr("Nothing was sent");
    }
    return {};
}

QString ShareTexts::detail(const SharePhase& phase) {
    switch (phase.kind) {
    case Kind::loading:
    case Kind::ready:
    case Kind::sending:
        return tr(
            "It goes to the device connected to Amberglade Host, which can save it in the Files app. "
            "Folders go as zips.");
    case Kind::nothing: return tr("Share files or folders from the file manager.");
    case Kind::noDevice: return tr("Connect your iPhone or iPad to this computer with Amberglade, then share again.");
    case Kind::hostNotRunning: return tr("Open Amberglade Host, connect your iPhone or iPad, then share again.");
    case Kind::sent:
        if (phase.leftOut.isEmpty()) return tr("Tap Save there to keep it.");
        return phase.leftOut + QLatin1Char('\n') + tr("Tap Save there to keep the rest.");
    case Kind::failed: return phase.reason;
    }
    return {};
}

}  // namespace amberglade::share
