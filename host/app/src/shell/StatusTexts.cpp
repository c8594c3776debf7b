#include "amberglade/app/StatusTexts.h"

#include "BuildVersion.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace amberglade::app {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("StatusView", text); }

// An unset configuration value is absent, so the version text can say "?" for it.
std::optional<QString> configured(const char* value) {
    if (*value == '\0') return std::nullopt;
    return QString::fromUtf8(value);
}

constexpr Duration filesNewsLifetime = std::chrono::minutes(10);

}  // namespace

QString addressText(std::optional<std::uint16_t> port, const std::vector<std::string>& addresses) {
    if (!port) return tr("Starting…");
    if (addresses.empty()) return tr("No network connection (port %1)").arg(*port);
    QStringList lines;
    for (const auto& address : addresses) lines << QString::fromStdString(address) + ':' + QString::number(*port);
    return lines.join('\n');
}

QString streamText(const session::StreamStatus& stream, const QLocale& locale) {
    // QString::number never groups digits, whatever the locale.
    return QString::number(stream.width) + QChar(0x00D7) + QString::number(stream.height) + QStringLiteral(" · ") +
           QString::number(std::lround(stream.framesPerSecond)) + tr(" fps · ") +
           locale.toString(stream.megabitsPerSecond, 'f', 1) + tr(" Mbps");
}

QString awayStatusText(bool hasService, bool allowed, bool hasDevices, away::AwayState state) {
    if (!hasService) return tr("Access from away needs a rendezvous service, set when Amberglade Host is built.");
    if (!allowed) return tr("Paired devices connect only on this computer's network.");
    if (!hasDevices) return tr("Paired devices will reach this computer from anywhere, while it's awake.");
    switch (state) {
    case away::AwayState::off:
    case away::AwayState::connecting: return tr("Connecting to the Amberglade service…");
    case away::AwayState::online:
        return tr("Paired devices can reach this computer from anywhere. It stays awake while plugged in.");
    case away::AwayState::offline: return tr("Can't reach the Amberglade service. Trying again…");
    }
    return {};
}

QString versionText(const std::optional<QString>& shortVersion, const std::optional<QString>& build,
                    const std::optional<QString>& notice) {
    auto text = tr("Version ") + shortVersion.value_or(QStringLiteral("?")) + QStringLiteral(" (") +
                build.value_or(QStringLiteral("?")) + QStringLiteral(")");
    if (notice && !notice->isEmpty()) text += QStringLiteral(" · ") + *notice;
    return text;
}

QString builtVersionText() {
    return versionText(configured(built::shortVersion), configured(built::buildNumber),
                       configured(built::rightsNotice));
}

QString filesText(std::int64_t count) {
    if (count == 1) return tr("1 file arrived in Downloads, and is on the clipboard");
    return QString::number(count) + tr(" files arrived in Downloads, and are on the clipboard");
}

bool showsFilesRow(identity::Date receivedAt, identity::Date now) {
    const std::chrono::duration<double> since(now.secondsSinceReferenceDate - receivedAt.secondsSinceReferenceDate);
    return since < filesNewsLifetime;
}

QString elapsedText(std::int64_t seconds) {
    seconds = std::max<std::int64_t>(seconds, 0);
    const auto hours = seconds / 3600;
    const auto minutes = seconds / 60 % 60;
    const auto rest = seconds % 60;
    const auto twoDigits = [](std::int64_t value) { return QStringLiteral("%1").arg(value, 2, 10, QChar('0')); };
    if (hours > 0) return QString::number(hours) + ':' + twoDigits(minutes) + ':' + twoDigits(rest);
    return QString::number(minutes) + ':' + twoDigits(rest);
}

Symbol deviceSymbol(const QString& deviceName) {
    return deviceName.contains(QStringLiteral("iPad"), Qt::CaseInsensitive) ? Symbol::tablet : Symbol::phone;
}

}  // namespace amberglade::app
