#include "amberglade/app/StayAwake.h"

#include "amberglade/core/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <string>

namespace amberglade::app {

namespace {

const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString loginPath = QStringLiteral("/org/freedesktop/login1");
const QString loginManager = QStringLiteral("org.freedesktop.login1.Manager");

const QString powerService = QStringLiteral("org.freedesktop.UPower");
const QString powerPath = QStringLiteral("/org/freedesktop/UPower");
const QString powerInterface = QStringLiteral("org.freedesktop.UPower");

const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Every call runs on the GUI thread, so a service that hangs may freeze the shell this long at most.
constexpr int callTimeoutMs = 1000;

// While the inhibitor's file descriptor is open, logind lets the computer idle but not sleep; closing
// it (here, or by the process ending) lifts the inhibitor. A suspend the user asks for still happens,
// since only "idle" is inhibited.
class SystemStayAwake final : public QObject, public StayAwake {
    Q_OBJECT
public:
    explicit SystemStayAwake(const QDBusConnection& bus) : bus_(bus) {}
    ~SystemStayAwake() override {
        unsubscribe();
        release();
    }

    void setEnabled(bool on) override;

private Q_SLOTS:
    void powerSourceChanged() { update(); }

private:
    void update();
    bool isOnACPower();
    void take();
    void release();
    void unsubscribe();

    QDBusConnection bus_;
    int inhibitor_ = -1;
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

void SystemStayAwake::update() {
    if (isEnabled_ && isOnACPower()) {
        if (inhibitor_ < 0) take();
    } else {
        release();
    }
}

// Without a readable battery state the computer counts as plugged in: a desktop without UPower is
// the common case, and staying awake wrongly costs less than missing a Viewer.
bool SystemStayAwake::isOnACPower() {
    QDBusMessage get = QDBusMessage::createMethodCall(powerService, powerPath, propertiesInterface, QStringLiteral("Get"));
    get << powerInterface << QStringLiteral("OnBattery");
    const QDBusMessage reply = bus_.call(get, QDBus::Block, callTimeoutMs);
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

// A failure leaves none held; the next change of the power source or the next enabling tries again.
void SystemStayAwake::take() {
    QDBusMessage inhibit = QDBusMessage::createMethodCall(loginService, loginPath, loginManager, QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("idle") << QStringLiteral("Amberglade Host")
            << QStringLiteral("Paired devices can reach this computer from away") << QStringLiteral("block");
    const QDBusMessage reply = bus_.call(inhibit, QDBus::Block, callTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        Log::connection().error("Can't keep this computer awake: {}", reply.errorMessage().toStdString());
        return;
    }
    const auto descriptor = reply.arguments().front().value<QDBusUnixFileDescriptor>();
    // A copy of our own, so that the inhibitor lives exactly as long as `inhibitor_` and not as long
    // as whichever Qt object last shares the received one.
    const int fd = descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        Log::connection().error("Can't keep this computer awake: logind sent no inhibitor");
        return;
    }
    inhibitor_ = fd;
}

void SystemStayAwake::release() {
    if (inhibitor_ < 0) return;
    ::close(inhibitor_);
    inhibitor_ = -1;
}

}  // namespace

std::unique_ptr<StayAwake> makeStayAwake(const QDBusConnection& systemBus) {
    return std::make_unique<SystemStayAwake>(systemBus);
}

}  // namespace amberglade::app

#include "SystemStayAwake.moc"
