#include "ChildProcess.h"
#include "PrivateSystemBus.h"
#include "QtTestApplication.h"
#include "TemporaryFolder.h"

#include "amberglade/app/StayAwake.h"
#include "amberglade/core/Log.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace amberglade::app {

namespace {

using namespace std::chrono_literals;
using testing::coreApplication;
using testing::endProcess;
using testing::processEventsUntil;
using testing::spawnQuietly;

const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString powerService = QStringLiteral("org.freedesktop.UPower");
const std::string python = "/usr/bin/python3";
// What the UPower mock writes to its log for each read of the battery state.
const std::string onBatteryRead = "Get /org/freedesktop/UPower org.freedesktop.UPower.OnBattery";

// Counts the power source's change notifications as they reach a connection.
class ChangeCounter final : public QObject {
    Q_OBJECT
public:
    int changes = 0;
public Q_SLOTS:
    void changed() { ++changes; }
};

struct Inhibitor {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
};

// A program on the private bus (a dbusmock service, or a stand-in), ended with the object.
class BusService {
public:
    explicit BusService(pid_t pid) : pid_(pid) {}
    ~BusService() { endProcess(pid_); }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

private:
    pid_t pid_;
};

class StayAwakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        coreApplication();
        std::string whyNot;
        bus = testing::PrivateSystemBus::start(whyNot);
        if (!bus) GTEST_SKIP() << whyNot;
        if (!testing::runToEnd({python, "-c", "import dbusmock"})) GTEST_SKIP() << "python3-dbusmock is not installed";
        static int round = 0;
        ++round;
        productName = QStringLiteral("stay-awake-%1").arg(round);
        observerName = QStringLiteral("observer-%1").arg(round);
        const QString address = QString::fromStdString(bus->address());
        ASSERT_TRUE(QDBusConnection::connectToBus(address, productName).isConnected());
        ASSERT_TRUE(QDBusConnection::connectToBus(address, observerName).isConnected());
    }

    void TearDown() override {
        stayAwake.reset();
        if (!productName.isEmpty()) QDBusConnection::disconnectFromBus(productName);
        if (!observerName.isEmpty()) QDBusConnection::disconnectFromBus(observerName);
        logind.reset();
        upower.reset();
        bus.reset();
    }

    QDBusConnection product() const { return QDBusConnection(productName); }
    QDBusConnection observer() const { return QDBusConnection(observerName); }

    void makeStayAwake() { stayAwake = app::makeStayAwake(product()); }

    std::unique_ptr<BusService> startService(const std::vector<std::string>& arguments, const QString& name) {
        const pid_t pid = spawnQuietly(arguments, environ);
        if (pid < 0) {
            ADD_FAILURE() << "could not start " << arguments.back();
            return nullptr;
        }
        auto service = std::make_unique<BusService>(pid);
        auto connection = observer();
        EXPECT_TRUE(processEventsUntil([&] { return connection.interface()->isServiceRegistered(name).value(); }))
            << name.toStdString() << " did not appear on the bus";
        return service;
    }

    void startLogind() { logind = startService({python, "-m", "dbusmock", "--system", "--template", "logind"}, loginService); }

    void startUPower(bool onBattery) {
        const std::string parameters = onBattery ? R"({"OnBattery": true})" : R"({"OnBattery": false})";
        upower = startService({python, "-m", "dbusmock", "--system", "--template", "upower", "-l", upowerLog.string(),
                               "-p", parameters},
                              powerService);
    }

    // Owns UPower's name on the bus but never answers a call.
    void startSilentUPower() {
        upower = startService({python, "-c",
                               "import dbus, os, time\n"
                               "bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])\n"
                               "bus.request_name('org.freedesktop.UPower')\n"
                               "time.sleep(600)\n"},
                              powerService);
    }

    // Sets the battery state through the mock, which tells subscribers with PropertiesChanged even
    // when the value stays the same.
    void setOnBattery(bool onBattery) {
        QDBusMessage set = QDBusMessage::createMethodCall(powerService, QStringLiteral("/org/freedesktop/UPower"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Set"));
        set << powerService << QStringLiteral("OnBattery") << QVariant::fromValue(QDBusVariant(onBattery));
        const QDBusMessage reply = observer().call(set, QDBus::Block, 5000);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    int onBatteryReads() const {
        std::ifstream log(upowerLog);
        int reads = 0;
        for (std::string line; std::getline(log, line);) {
            if (line.find(onBatteryRead) != std::string::npos) ++reads;
        }
        return reads;
    }

    // logind's list: an inhibitor leaves it once every copy of its file descriptor is closed.
    std::vector<Inhibitor> inhibitors() const {
        const QDBusMessage list = QDBusMessage::createMethodCall(loginService, QStringLiteral("/org/freedesktop/login1"),
                                                                 QStringLiteral("org.freedesktop.login1.Manager"),
                                                                 QStringLiteral("ListInhibitors"));
        const QDBusMessage reply = observer().call(list, QDBus::Block, 5000);
        std::vector<Inhibitor> found;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            ADD_FAILURE() << "ListInhibitors failed: " << reply.errorMessage().toStdString();
            return found;
        }
        const auto array = reply.arguments().front().value<QDBusArgument>();
        array.beginArray();
        while (!array.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            array.beginStructure();
            array >> what >> who >> why >> mode >> uid >> pid;
            array.endStructure();
            found.push_back({what.toStdString(), who.toStdString(), why.toStdString(), mode.toStdString()});
        }
        array.endArray();
        return found;
    }

    bool heldCountBecomes(size_t count) {
        return processEventsUntil([&] { return inhibitors().size() == count; });
    }

    std::unique_ptr<testing::PrivateSystemBus> bus;
    testing::TemporaryFolder folder{"amberglade-stay-awake"};
    std::filesystem::path upowerLog = folder / "upower.log";
    QString productName;
    QString observerName;
    std::unique_ptr<BusService> logind;
    std::unique_ptr<BusService> upower;
    std::unique_ptr<StayAwake> stayAwake;
};

TEST_F(StayAwakeTest, WhenEnabledHoldsAnIdleInhibitorUnlessOnBatteryAndLetsGoAtItsEnd) {
    enum class Power { ac, battery, noUPower, silentUPower };
    struct Case {
        const char* name;
        Power power;
        bool held;
    };
    const Case cases[] = {
        {"on AC power", Power::ac, true},
        {"on battery", Power::battery, false},
        // Without knowing the power source, the computer counts as plugged in.
        {"no UPower on the bus", Power::noUPower, true},
        {"a UPower that never answers", Power::silentUPower, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startLogind();
        if (c.power == Power::ac || c.power == Power::battery) startUPower(c.power == Power::battery);
        if (c.power == Power::silentUPower) startSilentUPower();

        makeStayAwake();
        EXPECT_TRUE(inhibitors().empty()) << "held before being enabled";
        stayAwake->setEnabled(true);
        // Taking the inhibitor is one call answered before setEnabled returns.
        const auto held = inhibitors();
        if (c.held) {
            ASSERT_EQ(held.size(), 1u);
            EXPECT_EQ(held[0].what, "idle");
            EXPECT_EQ(held[0].who, "Amberglade Host");
            EXPECT_EQ(held[0].why, "Paired devices can reach this computer from away");
            EXPECT_EQ(held[0].mode, "block");
        } else {
            EXPECT_TRUE(held.empty());
        }

        stayAwake.reset();
        EXPECT_TRUE(heldCountBecomes(0)) << "still held after the stay-awake ended";
        logind.reset();
        upower.reset();
    }
}

TEST_F(StayAwakeTest, FollowsThePowerSourceWhileEnabledAndNothingAfterwards) {
    startLogind();
    startUPower(false);
    makeStayAwake();

    stayAwake->setEnabled(true);
    ASSERT_EQ(inhibitors().size(), 1u);
    EXPECT_EQ(onBatteryReads(), 1);
    // Enabling again is no new look at the power source.
    stayAwake->setEnabled(true);
    EXPECT_EQ(onBatteryReads(), 1);

    // A change that leaves it on AC power keeps the one inhibitor and takes no second.
    setOnBattery(false);
    ASSERT_TRUE(processEventsUntil([&] { return onBatteryReads() == 2; }));
    EXPECT_EQ(inhibitors().size(), 1u);

    setOnBattery(true);
    EXPECT_TRUE(heldCountBecomes(0)) << "still held on battery";
    setOnBattery(false);
    EXPECT_TRUE(heldCountBecomes(1)) << "not taken again on AC power";

    stayAwake->setEnabled(false);
    EXPECT_TRUE(heldCountBecomes(0)) << "still held after disabling";
    const int readsWhenDisabled = onBatteryReads();

    // The stay-awake's own connection gets each notification before the counter gets the next one,
    // so once the counter has seen two, the stay-awake has had its chance at the first.
    ChangeCounter counter;
    ASSERT_TRUE(product().connect(powerService, QStringLiteral("/org/freedesktop/UPower"),
                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QStringLiteral("PropertiesChanged"), QStringLiteral("sa{sv}as"), &counter,
                                  SLOT(changed())));
    setOnBattery(false);
    setOnBattery(false);
    ASSERT_TRUE(processEventsUntil([&] { return counter.changes == 2; }));
    EXPECT_TRUE(inhibitors().empty()) << "taken by a change after disabling";
    EXPECT_EQ(onBatteryReads(), readsWhenDisabled);

    stayAwake->setEnabled(true);
    EXPECT_EQ(inhibitors().size(), 1u);
    EXPECT_EQ(onBatteryReads(), readsWhenDisabled + 1);
}

TEST_F(StayAwakeTest, WithoutLogindHoldsNothingAndTriesAgainAtTheNextChange) {
    startUPower(false);
    makeStayAwake();
    Log::startRecording();
    stayAwake->setEnabled(true);
    const auto records = Log::recorded();
    Log::stopRecording();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& record) {
        return record.category == "Connection" && record.level == LogLevel::error;
    })) << "the failure was not logged";

    startLogind();
    EXPECT_TRUE(inhibitors().empty());
    setOnBattery(false);
    EXPECT_TRUE(heldCountBecomes(1)) << "not taken at the next change of the power source";
}

}  // namespace
}  // namespace amberglade::app

#include "StayAwakeTest.moc"
