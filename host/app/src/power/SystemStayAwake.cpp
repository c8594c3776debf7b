#include "amberglade/app/StayAwake.h"

#include "amberglade/core/Log.h"
#include "power/SleepInhibitors.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <string>

namespace amberglade::app {

namespace {

const QString powerService = QStringLiteral("org.freedesktop.UPower");
const QString powerPath = QStringLiteral("/org/freedesktop/UPower");
const QString powerInterface = QStringLiteral("org.freedesktop.UPower");

const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// logind's inhibitor alone is not enough: GNOME, Plasma and Xfce suspend an idle computer through
// their own power daemons, which follow only their session's inhibitors. So all of them are held,
// and let go, together; each lets go at the end too.
class SystemStayAwake final : public QObject, public StayAwake {
    Q_OBJECT
public:
    SystemStayAwake(const QDBusConnection& systemBus, const QDBusConnection& sessionBus)
        : bus_(systemBus),
          logind_(systemBus),
          gnome_(sessionBus, gnomeSessionManager()),
          powerManagement_(sessionBus, freedesktopPowerManagement()) {}
    ~SystemStayAwake() override { unsubscribe(); }

    void setEnabled(bool on) override;

private Q_SLOTS:
    void powerSourceChanged() { update(); }

private:
    void update();
    bool isOnACPower();
    void unsubscribe();

    QDBusConnection bus_;
    LogindInhibitor logind_;
    SessionInhibitor gnome_;
    SessionInhibitor powerManagement_;
    bool isSubscribed_ = false;
    bool isEnabled_ = false;
};

void SystemStayAwake::setEnabled(bool on) {
    if (on == isEnabled_) return;
    isEnabled_ = on;
    if (!on) {
        unsubscribe();
    } else {
        // UPower need not be running yet: the bus delivers its changes once it appears.
        isSubscribed_ = bus_.connect(powerService, powerPath, propertiesInterface, QStringLiteral("PropertiesChanged"),
                                     QStringLiteral("sa{sv}as"), this, SLOT(powerSourceChanged()));
        if (!isSubscribed_) {
            Log::connection().error("Can't follow the power source: {}", bus_.lastError().message().toStdString());
        }
    }
    update();
}

void SystemStayAwake::unsubscribe() {
    if (!isSubscribed_) return;
    bus_.disconnect(powerService, powerPath, propertiesInterface, QStringLiteral("PropertiesChanged"),
                    QStringLiteral("sa{sv}as"), this, SLOT(powerSourceChanged()));
    isSubscribed_ = false;
}

// Each inhibitor not held is tried again: a failure, or a session service that was missing, may
// have passed since.
void SystemStayAwake::update() {
    if (isEnabled_ && isOnACPower()) {
        logind_.take();
        gnome_.take();
        powerManagement_.take();
    } else {
        logind_.release();
        gnome_.release();
        powerManagement_.release();
    }
}

// Without a readable battery state the computer counts as plugged in: a desktop without UPower is
// the common case, and staying awake wrongly costs less than missing a Viewer.
bool SystemStayAwake::isOnACPower() {
    QDBusMessage get =
        QDBusMessage::createMethodCall(powerService, powerPath, propertiesInterface, QStringLiteral("Get"));
    get << powerInterface << QStringLiteral("OnBattery");
    const QDBusMessage reply = bus_.call(get, QDBus::Block, inhibitorCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        Log::connection().info("Power source unknown, counted as AC power: {}", reply.errorMessage().toStdString());
        return true;
    }
    const QVariant onBattery = reply.arguments().front().value<QDBusVariant>().variant();
    if (onBattery.typeId() != QMetaType::Bool) {
        Log::connection().info("Power source unknown, counted as AC power: OnBattery is not a boolean");
        return true;
    }
    return !onBattery.toBool();
}

}  // namespace

std::unique_ptr<StayAwake> makeStayAwake(const QDBusConnection& systemBus, const QDBusConnection& sessionBus) {
    return std::make_unique<SystemStayAwake>(systemBus, sessionBus);
}

}  // namespace amberglade::app

#include "SystemStayAwake.moc"
