/*
 * Checks which inhibitors the stay-awake holds as it is enabled, disabled and destroyed and as the
 * power source changes. Each test gets a private system bus and a private session bus, and starts
 * the services it needs on them as child processes: logind, UPower and the desktops' session
 * managers, some of which never answer. The stay-awake works on its own pair of connections, while
 * the tests ask the mocks over a second pair what is held. Services are started before the
 * stay-awake is made, except where a test is about one that appears late, and the stay-awake goes
 * first at the end.
 */
#include "ChildProcess.h"
#include "HelperMissing.h"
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

// The children are given this environment and find the private buses through its
// DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS.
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
const QString gnomeService = QStringLiteral("org.gnome.SessionManager");
const QString powerManagementService = QStringLiteral("org.freedesktop.PowerManagement");
const std::string why = "Paired devices can reach this computer from away";
const std::string python = "/usr/bin/python3";
// What the UPower mock writes to its log for each read of the battery state.
const std::string onBatteryRead = "Get /org/freedesktop/UPower org.freedesktop.UPower.OnBattery";

// Counts the power source's change notifications as they reach a connection.
class ChangeCounter final : public QObject {
    Q_OBJECT
public:
    int changes = 0;
public Q_SLOTS:
    // Must be a slot, because QDBusConnection::connect() takes its receiver by the SLOT() string.
    // It may leave out the signal's three arguments. Being a Q_OBJECT class in a .cpp, it also
    // needs the .moc include at the end.
    void changed() { ++changes; }
};

// One shape for the lists of logind and of the desktops, whose fields differ; desktopInhibitors()
// leaves empty what a desktop doesn't report.
struct Inhibitor {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
};

// A program on the private bus (a dbusmock service, or a stand-in), ended with the object.
class BusService {
public:
    // Takes over a process that was really started: startService() turns away a negative pid
    // first. Copying is forbidden because two owners would end the same pid twice, the second time
    // perhaps after the system had given it to another process.
    explicit BusService(pid_t pid) : pid_(pid) {}
    ~BusService() { endProcess(pid_); }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

private:
    pid_t pid_;
};

// Keeps four connections, known by name: the product's and the observer's on each bus. With
// separate observers, the tests' own calls and the stay-awake's traffic don't share a connection,
// apart from the one test that does so on purpose.
class StayAwakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        coreApplication();
        std::string whyNot;
        bus = testing::PrivateSystemBus::start(whyNot);
        if (!bus) HELPER_MISSING() << whyNot;
        sessionBus = testing::PrivateSystemBus::start(whyNot, testing::PrivateSystemBus::Kind::session);
        if (!sessionBus) HELPER_MISSING() << whyNot;
        // Tried up front, so that a missing module is named here and doesn't show up later as a
        // service that fails to appear.
        if (!testing::runToEnd({python, "-c", "import dbusmock"}))
            HELPER_MISSING() << "python3-dbusmock is not installed";
        // Qt keeps connection names for the whole process, and connectToBus() with a name in use
        // returns the existing connection. The round makes them differ between tests and the
        // list's size within one: the first test gets stay-awake-1-0 to stay-awake-1-3.
        static int round = 0;
        ++round;
        for (auto* name : {&productName, &observerName, &productSessionName, &observerSessionName}) {
            *name = QStringLiteral("stay-awake-%1-%2").arg(round).arg(connectionNames.size());
            connectionNames.push_back(*name);
        }
        const QString system = QString::fromStdString(bus->address());
        const QString session = QString::fromStdString(sessionBus->address());
        ASSERT_TRUE(QDBusConnection::connectToBus(system, productName).isConnected());
        ASSERT_TRUE(QDBusConnection::connectToBus(system, observerName).isConnected());
        ASSERT_TRUE(QDBusConnection::connectToBus(session, productSessionName).isConnected());
        ASSERT_TRUE(QDBusConnection::connectToBus(session, observerSessionName).isConnected());
    }

    // The order matters. The stay-awake lets go while its connections, the services and the buses
    // are still there; then the connections close, the services end, and the buses they were using
    // go last. If SetUp() stopped early, the list holds only the names handed out so far and the
    // rest are null.
    void TearDown() override {
        stayAwake.reset();
        for (const auto& name : connectionNames) QDBusConnection::disconnectFromBus(name);
        logind.reset();
        upower.reset();
        desktop.clear();
        sessionBus.reset();
        bus.reset();
    }

    // Looks up the connection opened under this name in SetUp(); it doesn't open another.
    QDBusConnection product() const { return QDBusConnection(productName); }
    QDBusConnection observer() const { return QDBusConnection(observerName); }
    QDBusConnection observerSession() const { return QDBusConnection(observerSessionName); }

    // The app:: is needed: inside the class the plain name finds this method, which hides the free
    // function.
    void makeStayAwake() { stayAwake = app::makeStayAwake(product(), QDBusConnection(productSessionName)); }

    // Returns only after the service owns its name on the bus, since a call made earlier would
    // fail for want of a receiver. If the name doesn't appear, the test is marked as failed but
    // the process is still returned, so that it gets ended. The bus to watch is the system bus
    // unless `on` says otherwise.
    std::unique_ptr<BusService> startService(const std::vector<std::string>& arguments, const QString& name,
                                             std::optional<QDBusConnection> on = std::nullopt) {
        const pid_t pid = spawnQuietly(arguments, environ);
        if (pid < 0) {
            ADD_FAILURE() << "could not start " << arguments.back();
            return nullptr;
        }
        auto service = std::make_unique<BusService>(pid);
        auto connection = on.value_or(observer());
        EXPECT_TRUE(processEventsUntil([&] { return connection.interface()->isServiceRegistered(name).value(); }))
            << name.toStdString() << " did not appear on the bus";
        return service;
    }

    // A mock of the tests' own (in mocks/) on the session bus.
    void startDesktopService(const std::string& mock, const QString& name) {
        // The observer's session connection must be passed along, or startService() would wait for
        // the name on the system bus. The services go in a list because a test may run two
        // desktops at once.
        desktop.push_back(startService(
            {python, "-m", "dbusmock", "--session", "--template", std::string(DBUS_MOCKS_DIR) + "/" + mock + ".py"},
            name, observerSession()));
    }

    // Owns the GNOME session manager's name on the session bus but never answers a call.
    void startSilentGnomeSession() {
        // The script claims the name but runs no main loop, so calls are delivered to it and never
        // handled. The caller therefore gets no error and waits for its own timeout, unlike with a
        // name nobody owns. The sleep only has to outlast the test; the process is ended with its
        // object.
        desktop.push_back(startService({python, "-c",
                                        "import dbus, os, time\n"
                                        "bus = dbus.bus.BusConnection(os.environ['DBUS_SESSION_BUS_ADDRESS'])\n"
                                        "bus.request_name('org.gnome.SessionManager')\n"
                                        "time.sleep(600)\n"},
                                       gnomeService, observerSession()));
    }

    void startLogind() {
        logind = startService({python, "-m", "dbusmock", "--system", "--template", "logind"}, loginService);
    }

    // The log option is what onBatteryReads() depends on: the mock writes each call it gets to
    // that file.
    void startUPower(bool onBattery) {
        const std::string parameters = onBattery ? R"({"OnBattery": true})" : R"({"OnBattery": false})";
        upower = startService(
            {python, "-m", "dbusmock", "--system", "--template", "upower", "-l", upowerLog.string(), "-p", parameters},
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
        // Here powerService serves twice, as the bus name and as the interface that owns the
        // property. The value is wrapped in a QDBusVariant because Set takes a variant, and a bare
        // bool would be sent with the wrong signature.
        QDBusMessage set =
            QDBusMessage::createMethodCall(powerService, QStringLiteral("/org/freedesktop/UPower"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        set << powerService << QStringLiteral("OnBattery") << QVariant::fromValue(QDBusVariant(onBattery));
        // The answer says that the mock has changed, not that the stay-awake has reacted: its
        // notification still has to be processed, so callers wait for the effect.
        const QDBusMessage reply = observer().call(set, QDBus::Block, 5000);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    // Reads the whole log afresh each time, so the count covers the mock's life and tests compare
    // it with an earlier one. A log that isn't there counts as no reads.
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
        const QDBusMessage list = QDBusMessage::createMethodCall(
            loginService, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
            QStringLiteral("ListInhibitors"));
        const QDBusMessage reply = observer().call(list, QDBus::Block, 5000);
        std::vector<Inhibitor> found;
        // A failed call returns an empty list, which a caller expecting nothing held would accept;
        // the recorded failure keeps the test from passing on it.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            ADD_FAILURE() << "ListInhibitors failed: " << reply.errorMessage().toStdString();
            return found;
        }
        const auto array = reply.arguments().front().value<QDBusArgument>();
        array.beginArray();
        while (!array.atEnd()) {
            QString what, who, reason, mode;
            uint uid = 0, pid = 0;
            array.beginStructure();
            // The fields have to be taken out in the order and with the types of the reply, so uid
            // and pid are read although they are not kept.
            array >> what >> who >> reason >> mode >> uid >> pid;
            array.endStructure();
            found.push_back({what.toStdString(), who.toStdString(), reason.toStdString(), mode.toStdString()});
        }
        array.endArray();
        return found;
    }

    // Asks again until the count fits or the wait runs out, processing events in between. This
    // suits changes that arrive by notification and logind's list, which shrinks only after the
    // mock has noticed the closed descriptor.
    bool heldCountBecomes(size_t count) {
        return processEventsUntil([&] { return inhibitors().size() == count; });
    }

    // What a session mock holds, from its org.freedesktop.DBus.Mock.Inhibitors: GNOME's as (app id,
    // reason, flags), the power manager's as (application, reason), each in `who`, `why`, `what`.
    std::vector<Inhibitor> desktopInhibitors(const QString& service, const QString& path) const {
        const QDBusMessage list = QDBusMessage::createMethodCall(
            service, path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("Inhibitors"));
        const QDBusMessage reply = observerSession().call(list, QDBus::Block, 5000);
        std::vector<Inhibitor> found;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            ADD_FAILURE() << "Inhibitors failed: " << reply.errorMessage().toStdString();
            return found;
        }
        const auto array = reply.arguments().front().value<QDBusArgument>();
        // The two mocks answer with different structures, told apart by the signature. It is read
        // before beginArray(), while the argument still stands at the whole array.
        const bool hasFlags = array.currentSignature() == QStringLiteral("a(ssu)");
        array.beginArray();
        while (!array.atEnd()) {
            QString name, reason;
            uint flags = 0;
            array.beginStructure();
            array >> name >> reason;
            if (hasFlags) array >> flags;
            array.endStructure();
            // Flags are kept as decimal text, so 4 becomes "4"; without flags the field is empty.
            // A desktop has no mode to report.
            found.push_back({hasFlags ? std::to_string(flags) : "", name.toStdString(), reason.toStdString(), ""});
        }
        array.endArray();
        return found;
    }
    std::vector<Inhibitor> gnomeInhibitors() const {
        return desktopInhibitors(gnomeService, QStringLiteral("/org/gnome/SessionManager"));
    }
    std::vector<Inhibitor> powerManagementInhibitors() const {
        return desktopInhibitors(powerManagementService, QStringLiteral("/org/freedesktop/PowerManagement/Inhibit"));
    }

    // The buses are declared first and the stay-awake last, so destruction in reverse order also
    // follows the order of TearDown().
    std::unique_ptr<testing::PrivateSystemBus> bus;
    std::unique_ptr<testing::PrivateSystemBus> sessionBus;
    testing::TemporaryFolder folder{"amberglade-stay-awake"};
    // Relies on being declared after `folder`, as members are initialized in the order of
    // declaration.
    std::filesystem::path upowerLog = folder / "upower.log";
    QString productName;
    QString observerName;
    QString productSessionName;
    QString observerSessionName;
    std::vector<QString> connectionNames;
    std::unique_ptr<BusService> logind;
    std::unique_ptr<BusService> upower;
    std::vector<std::unique_ptr<BusService>> desktop;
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
        // Only the first two cases get an answering UPower, and the argument is true just for the
        // battery.
        if (c.power == Power::ac || c.power == Power::battery) startUPower(c.power == Power::battery);
        if (c.power == Power::silentUPower) startSilentUPower();

        makeStayAwake();
        // Making the object must take nothing yet; that is left to setEnabled().
        EXPECT_TRUE(inhibitors().empty()) << "held before being enabled";
        stayAwake->setEnabled(true);
        // Taking the inhibitor is one call answered before setEnabled returns.
        const auto held = inhibitors();
        // With a silent UPower this is reached only because the stay-awake gives up waiting for an
        // answer and then assumes AC power.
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
        // Waited for before logind ends, since the list can be asked only while the mock is
        // running.
        EXPECT_TRUE(heldCountBecomes(0)) << "still held after the stay-awake ended";
        // Ended here and not by the next assignment, which would start the new mock while the old
        // one still owned the bus name.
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
    // The second read shows that the notification was handled. Without waiting for it, the count
    // of one below could be seen before the stay-awake had done anything.
    ASSERT_TRUE(processEventsUntil([&] { return onBatteryReads() == 2; }));
    EXPECT_EQ(inhibitors().size(), 1u);

    setOnBattery(true);
    EXPECT_TRUE(heldCountBecomes(0)) << "still held on battery";
    setOnBattery(false);
    EXPECT_TRUE(heldCountBecomes(1)) << "not taken again on AC power";

    stayAwake->setEnabled(false);
    EXPECT_TRUE(heldCountBecomes(0)) << "still held after disabling";
    // The number of reads so far is not fixed here; what follows only compares with it.
    const int readsWhenDisabled = onBatteryReads();

    // The stay-awake's own connection gets each notification before the counter gets the next one,
    // so once the counter has seen two, the stay-awake has had its chance at the first.
    ChangeCounter counter;
    // Uses the product's connection on purpose, because the order of delivery argued above holds
    // only within one connection.
    ASSERT_TRUE(product().connect(
        powerService, QStringLiteral("/org/freedesktop/UPower"), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"), QStringLiteral("sa{sv}as"), &counter, SLOT(changed())));
    setOnBattery(false);
    setOnBattery(false);
    ASSERT_TRUE(processEventsUntil([&] { return counter.changes == 2; }));
    EXPECT_TRUE(inhibitors().empty()) << "taken by a change after disabling";
    EXPECT_EQ(onBatteryReads(), readsWhenDisabled);

    stayAwake->setEnabled(true);
    EXPECT_EQ(inhibitors().size(), 1u);
    // Enabling looks at the power source afresh, with exactly one read, and doesn't rely on what
    // was known before disabling.
    EXPECT_EQ(onBatteryReads(), readsWhenDisabled + 1);
}

TEST_F(StayAwakeTest, WithoutLogindHoldsNothingAndTriesAgainAtTheNextChange) {
    startUPower(false);
    makeStayAwake();
    // Recording must start before the call that fails, and the records are fetched before it
    // stops.
    Log::startRecording();
    stayAwake->setEnabled(true);
    const auto records = Log::recorded();
    Log::stopRecording();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& record) {
        return record.category == "Connection" && record.level == LogLevel::error;
    })) << "the failure was not logged";

    startLogind();
    // The arrival of logind alone triggers nothing; the next attempt waits for a notification.
    EXPECT_TRUE(inhibitors().empty());
    // The value stays at AC power. The mock notifies all the same, and that is enough for the
    // retry.
    setOnBattery(false);
    EXPECT_TRUE(heldCountBecomes(1)) << "not taken at the next change of the power source";
}

TEST_F(StayAwakeTest, AlsoHoldsTheDesktopSessionsOwnInhibitorsAndLetsGoOfAllTogether) {
    enum class Desktop { gnome, powerManagement, both };
    const struct {
        const char* name;
        Desktop desktop;
    } cases[] = {
        {"GNOME", Desktop::gnome},
        {"Plasma or Xfce (org.freedesktop.PowerManagement)", Desktop::powerManagement},
        {"both answering", Desktop::both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written as "not the other one", so that both flags are true for Desktop::both.
        const bool gnome = c.desktop != Desktop::powerManagement;
        const bool powerManagement = c.desktop != Desktop::gnome;
        startLogind();
        startUPower(false);
        if (gnome) startDesktopService("gnome_session_manager", gnomeService);
        if (powerManagement) startDesktopService("power_management", powerManagementService);
        // Every inhibitor the computer should hold now: logind's and each answering desktop's.
        const auto allHeld = [&](bool held) {
            // Asks for exactly one inhibitor in each place, or none. A desktop that isn't running
            // is skipped before its list is requested, because that call would fail and record a
            // test failure.
            const size_t expected = held ? 1 : 0;
            return inhibitors().size() == expected && (!gnome || gnomeInhibitors().size() == expected) &&
                   (!powerManagement || powerManagementInhibitors().size() == expected);
        };

        makeStayAwake();
        stayAwake->setEnabled(true);
        // An ASSERT, as front() below must not be called on an empty list.
        ASSERT_TRUE(allHeld(true));
        if (gnome) {
            const auto held = gnomeInhibitors().front();
            EXPECT_EQ(held.who, "amberglade-host");
            EXPECT_EQ(held.why, why);
            // Suspend only: the screen still blanks and locks as the user set it.
            EXPECT_EQ(held.what, "4");
        }
        if (powerManagement) {
            const auto held = powerManagementInhibitors().front();
            EXPECT_EQ(held.who, "Amberglade Host");
            EXPECT_EQ(held.why, why);
        }

        setOnBattery(true);
        // Power changes arrive as signals that need the event loop, hence the waiting here.
        EXPECT_TRUE(processEventsUntil([&] { return allHeld(false); })) << "still held on battery";
        setOnBattery(false);
        EXPECT_TRUE(processEventsUntil([&] { return allHeld(true); })) << "not taken again on AC power";
        stayAwake->setEnabled(false);
        EXPECT_TRUE(allHeld(false)) << "still held after disabling";
        stayAwake->setEnabled(true);
        EXPECT_TRUE(allHeld(true)) << "not taken again when enabled";
        stayAwake.reset();
        EXPECT_TRUE(allHeld(false)) << "still held after the stay-awake ended";

        logind.reset();
        upower.reset();
        // Without this, the GNOME mock of the first case would still be there in the second, which
        // is about a computer without it.
        desktop.clear();
    }
}

// The silent service is one of two desktops, so the test shows that the stay-awake goes on to the
// other and keeps logind's inhibitor. No time is measured; a wait without a limit would show as a
// test that hangs. GNOME's list isn't asked for, since the silent service couldn't answer that
// either.
TEST_F(StayAwakeTest, ADesktopServiceThatNeverAnswersCostsABoundedWaitAndNothingElse) {
    startLogind();
    startUPower(false);
    startSilentGnomeSession();
    startDesktopService("power_management", powerManagementService);
    makeStayAwake();
    stayAwake->setEnabled(true);
    EXPECT_EQ(inhibitors().size(), 1u);
    EXPECT_EQ(powerManagementInhibitors().size(), 1u);
    // Letting go must work too when one desktop never confirmed that it holds anything.
    stayAwake->setEnabled(false);
    EXPECT_TRUE(inhibitors().empty());
    EXPECT_TRUE(powerManagementInhibitors().empty());
}

}  // namespace
}  // namespace amberglade::app

#include "StayAwakeTest.moc"
