#include "power/SleepInhibitors.h"

#include "amberglade/core/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

namespace amberglade::app {
namespace {

const QString who = QStringLiteral("Amberglade Host");
const QString why = QStringLiteral("Paired devices can reach this computer from away");

// GNOME's flag for "suspending the session or computer".
constexpr std::uint32_t gnomeInhibitSuspend = 4;

bool isAbsentService(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == QDBusError::errorString(QDBusError::ServiceUnknown) ||
           name == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
}

}  // namespace

void LogindInhibitor::take() {
    if (descriptor_ >= 0) return;
    QDBusMessage inhibit = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("idle") << who << why << QStringLiteral("block");
    const QDBusMessage reply = bus_.call(inhibit, QDBus::Block, inhibitorCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        Log::connection().error("Can't keep this computer awake: {}", reply.errorMessage().toStdString());
        return;
    }
    const auto descriptor = reply.arguments().front().value<QDBusUnixFileDescriptor>();
    // A copy of our own, so that the inhibitor lives exactly as long as `descriptor_` and not as long
    // as whichever Qt object last shares the received one.
    const int fd = descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        Log::connection().error("Can't keep this computer awake: logind sent no inhibitor");
        return;
    }
    descriptor_ = fd;
}

void LogindInhibitor::release() {
    if (descriptor_ < 0) return;
    ::close(descriptor_);
    descriptor_ = -1;
}

SessionInhibitorService gnomeSessionManager() {
    const QString name = QStringLiteral("org.gnome.SessionManager");
    return {"GNOME's session manager",
            name,
            QStringLiteral("/org/gnome/SessionManager"),
            name,
            QStringLiteral("Inhibit"),
            {QStringLiteral("amberglade-host"), QVariant::fromValue(std::uint32_t{0}), why,
             QVariant::fromValue(gnomeInhibitSuspend)},
            QStringLiteral("Uninhibit")};
}

SessionInhibitorService freedesktopPowerManagement() {
    return {"the desktop's power manager",
            QStringLiteral("org.freedesktop.PowerManagement"),
            QStringLiteral("/org/freedesktop/PowerManagement/Inhibit"),
            QStringLiteral("org.freedesktop.PowerManagement.Inhibit"),
            QStringLiteral("Inhibit"),
            {who, why},
            QStringLiteral("UnInhibit")};
}

void SessionInhibitor::take() {
    if (cookie_) return;
    QDBusMessage inhibit =
        QDBusMessage::createMethodCall(service_.service, service_.path, service_.interface, service_.inhibit);
    inhibit.setArguments(service_.arguments);
    const QDBusMessage reply = bus_.call(inhibit, QDBus::Block, inhibitorCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        if (isAbsentService(reply)) {
            Log::connection().info("No {} on this desktop to keep it awake", service_.desktop);
        } else {
            Log::connection().error("Can't keep this computer awake through {}: {}", service_.desktop,
                                    reply.errorMessage().toStdString());
        }
        return;
    }
    if (reply.arguments().size() != 1 || reply.arguments().front().typeId() != QMetaType::UInt) {
        Log::connection().error("Can't keep this computer awake through {}: it sent no cookie", service_.desktop);
        return;
    }
    cookie_ = reply.arguments().front().toUInt();
}

// The cookie is forgotten whatever the answer: a service that lost it (restarted) holds nothing.
void SessionInhibitor::release() {
    if (!cookie_) return;
    QDBusMessage release =
        QDBusMessage::createMethodCall(service_.service, service_.path, service_.interface, service_.release);
    release << QVariant::fromValue(*cookie_);
    cookie_.reset();
    const QDBusMessage reply = bus_.call(release, QDBus::Block, inhibitorCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        Log::connection().error("Couldn't let {} end its inhibitor: {}", service_.desktop,
                                reply.errorMessage().toStdString());
    }
}

}  // namespace amberglade::app
