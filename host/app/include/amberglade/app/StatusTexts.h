#pragma once

#include "amberglade/app/Symbols.h"
#include "amberglade/away/AwayState.h"
#include "amberglade/connectivity/PathKind.h"
#include "amberglade/identity/Date.h"
#include "amberglade/session/StreamAdaptation.h"

#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::app {

// The texts of the status view, built from the controller's values. Fixed wording is translated
// in the "StatusView" context; data (addresses, versions) is put in verbatim. Pure functions, any
// thread once the application's translators are installed.

// Where Viewers reach the host: "Starting…" before the port is known, one "address:port" line per
// address, or a note that there is no network with the port.
QString addressText(std::optional<std::uint16_t> port, const std::vector<std::string>& addresses);

// "1920×1080 · 60 fps · 12.5 Mbps": the frame rate rounded half away from zero, the bit rate with
// one fraction digit in `locale`; sizes and the frame rate as plain integers without grouping.
QString streamText(const session::StreamStatus& stream, const QLocale& locale);

// What the access-from-away switch amounts to now; without a rendezvous service named in the build,
// that it needs one.
QString awayStatusText(bool hasService, bool allowed, bool hasDevices, away::AwayState state);

// "Version 1.4 (212)", then " · " and the notice when there is one; "?" for a missing version or
// build.
QString versionText(const std::optional<QString>& shortVersion, const std::optional<QString>& build,
                    const std::optional<QString>& notice);
// The version text of this build, from what it was configured with.
QString builtVersionText();

// What the last delivery of files did, in the singular for exactly one file.
QString filesText(std::int64_t count);
// Files received less than 600 s before `now` are still news.
bool showsFilesRow(identity::Date receivedAt, identity::Date now);

// How long a Viewer has been connected, counting up: "4:05", and "1:02:03" from an hour on.
// Negative spans (the clock set back) read as zero.
QString elapsedText(std::int64_t seconds);

// A tablet for a device whose name mentions an iPad (in any case), else a phone.
Symbol deviceSymbol(const QString& deviceName);

}  // namespace amberglade::app
