#pragma once

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>

namespace amberglade::app {

// Every call to a service waits at most this long, on the GUI thread: a service that hangs freezes
// the shell no longer.
inline constexpr int inhibitorCallTimeoutMs = 1000;

// logind's "idle" inhibitor on the system bus: while its file descriptor is open, logind lets the
// computer idle but not sleep; closing it (here, or by the process ending) lifts it. A suspend the
// user asks for still happens. GUI thread only; released at its end.
class LogindInhibitor {
public:
    explicit LogindInhibitor(const QDBusConnection& systemBus) : bus_(systemBus) {}
    ~LogindInhibitor() { release(); }
    LogindInhibitor(const LogindInhibitor&) = delete;
    LogindInhibitor& operator=(const LogindInhibitor&) = delete;

    // Takes it unless held; a failure is logged and leaves none held.
    void take();
    void release();

private:
    QDBusConnection bus_;
    int descriptor_ = -1;
};

// How a desktop session's power daemon is asked to keep the computer from idle sleep: a method
// that answers a cookie, and one that takes the cookie back.
struct SessionInhibitorService {
    const char* desktop;  // who answers, for the log
    QString service;
    QString path;
    QString interface;
    QString inhibit;
    QList<QVariant> arguments;
    QString release;
};

// GNOME's session manager, inhibiting suspend: its power daemon then does not suspend an idle
// computer, while the screen still blanks and locks as the user set it.
SessionInhibitorService gnomeSessionManager();
// org.freedesktop.PowerManagement, which Plasma's and Xfce's power managers answer.
SessionInhibitorService freedesktopPowerManagement();

// One desktop session's inhibitor on the session bus, held by a cookie; the session also drops it
// once this process's connection ends. GUI thread only; released at its end.
class SessionInhibitor {
public:
    SessionInhibitor(const QDBusConnection& sessionBus, SessionInhibitorService service)
        : bus_(sessionBus), service_(std::move(service)) {}
    ~SessionInhibitor() { release(); }
    SessionInhibitor(const SessionInhibitor&) = delete;
    SessionInhibitor& operator=(const SessionInhibitor&) = delete;

    // Takes it unless held. A session without this service (another desktop, or none) is no error.
    void take();
    void release();

private:
    QDBusConnection bus_;
    SessionInhibitorService service_;
    std::optional<std::uint32_t> cookie_;
};

}  // namespace amberglade::app
