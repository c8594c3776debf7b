// The application's frame on Qt's offscreen platform: which windows open at launch, the pairing
// window's hold on the code, the window count and the tray icon.

#include "ControllerFixture.h"
#include "QtTestApplication.h"

#include "amberglade/app/AppShell.h"
#include "amberglade/app/ScreenChangeWatch.h"
#include "amberglade/app/TrayIcon.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>

#include <functional>

namespace amberglade::testing {
namespace {

using S = session::HostServer;

// Counts how often a widget is opened (shown by the program, not by the window system).
class OpenCounter final : public QObject {
public:
    explicit OpenCounter(QWidget& widget) { widget.installEventFilter(this); }
    int opened = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show && !event->spontaneous()) ++opened;
        return false;
    }
};

class AppShellTest : public ControllerFixture {
protected:
    void SetUp() override { application(); }

    std::unique_ptr<app::AppShell> shell(bool hasTray) {
        return std::make_unique<app::AppShell>(host, hasTray, [this] { ++quits; });
    }

    int quits = 0;
};

TEST_F(AppShellTest, TheStatusWindowOpensOnceForTheUserAndAtLoginOnlyWhenNeededOrWithoutATray) {
    struct Case {
        bool atLogin;
        bool needsAttention;
        bool hasTray;
        int opened;
    };
    const Case cases[] = {
        {false, false, true, 1},  {false, true, true, 1},  {true, false, true, 0},  {true, true, true, 1},
        {false, false, false, 1}, {false, true, false, 1}, {true, false, false, 1}, {true, true, false, 1},
    };
    pairDevice("Kitchen iPad");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "at login " << c.atLogin << ", attention " << c.needsAttention << ", tray " << c.hasTray);
        access->capture = !c.needsAttention;
        makeAndStart();
        ASSERT_EQ(host->needsAttention(), c.needsAttention);
        const auto frame = shell(c.hasTray);
        OpenCounter counter(frame->statusWindow());
        frame->finishLaunching(c.atLogin);
        EXPECT_EQ(counter.opened, c.opened);
        EXPECT_EQ(frame->statusWindow().isVisible(), c.opened == 1);
    }
}

TEST_F(AppShellTest, ReopeningShowsTheStatusWindowAgain) {
    makeAndStart();
    const auto frame = shell(true);
    frame->finishLaunching(true);
    frame->statusWindow().close();
    frame->reopen();
    EXPECT_TRUE(frame->statusWindow().isVisible());
}

TEST_F(AppShellTest, AMinimizedWindowComesBackWhenOpenedAgain) {
    makeAndStart();
    const auto frame = shell(true);
    struct Case {
        const char* name;
        QWidget& window;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"a second launch", frame->statusWindow(), [&] { frame->reopen(); }},
        {"the tray's menu item", frame->statusWindow(), [&] { frame->showStatusWindow(); }},
        {"the pairing window", frame->pairingWindow(), [&] { frame->showPairingWindow(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.window.showMinimized();
        ASSERT_TRUE(c.window.isMinimized());
        c.open();
        EXPECT_FALSE(c.window.isMinimized());
        EXPECT_TRUE(c.window.isVisible());
        c.window.close();
    }
}

TEST_F(AppShellTest, TheStatusWindowFitsItsContentWhenItShrinks) {
    makeAndStart();
    const auto frame = shell(true);
    auto& window = frame->statusWindow();
    frame->showStatusWindow();
    const auto settledHeight = [&] {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return window.height();
    };
    const int plain = settledHeight();
    emit(
        S::Failed{"A long problem that takes the Problem row several lines, so the window grows to show it "
                  "all, and then has to give the room back once the problem is gone again."});
    ASSERT_TRUE(processEventsUntil([&] { return settledHeight() > plain; })) << "did not grow for the problem";
    emit(S::Listening{47820});  // clears the problem
    EXPECT_TRUE(processEventsUntil([&] { return settledHeight() == plain; }))
        << "kept " << window.height() << " where the content needs " << plain;
}

TEST_F(AppShellTest, ThePairingWindowShowsACodeAndEveryWayOfClosingItTakesTheCodeDown) {
    makeAndStart();
    const auto frame = shell(true);
    auto& pairing = frame->pairingWindow();
    EXPECT_EQ(pairing.windowTitle(), "Pair New Device");

    frame->showPairingWindow();
    ASSERT_TRUE(host->pairingInvitation());
    pairing.close();
    EXPECT_FALSE(host->pairingInvitation());

    frame->showPairingWindow();
    ASSERT_TRUE(host->pairingInvitation());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&pairing, &escape);
    EXPECT_FALSE(pairing.isVisible());
    EXPECT_FALSE(host->pairingInvitation());
    EXPECT_EQ(serverMaker->server->invitations.back(), std::nullopt);
}

TEST_F(AppShellTest, WindowsAreCountedAsTheyOpenAndClose) {
    makeAndStart();
    const auto frame = shell(true);
    frame->showStatusWindow();
    frame->showPairingWindow();
    frame->showStatusWindow();  // already open: only brought forward
    EXPECT_EQ(frame->windows().count(), 2);
    frame->pairingWindow().close();
    EXPECT_EQ(frame->windows().count(), 1);
    frame->statusWindow().close();
    EXPECT_EQ(frame->windows().count(), 0);
}

TEST_F(AppShellTest, TheTrayIconSaysWhenADeviceIsViewing) {
    makeAndStart();
    QWidget panel;
    app::TrayIcon tray(host, &panel, {[] {}, [] {}, [] {}});
    EXPECT_EQ(tray.label(), "Amberglade Host");
    emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
    EXPECT_EQ(tray.label(), "Amberglade Host: a device is viewing this computer");
    EXPECT_FALSE(app::TrayIcon::idleIcon().isNull());
    EXPECT_NE(app::TrayIcon::idleIcon().pixmap(32).toImage(), app::TrayIcon::viewingIcon().pixmap(32).toImage());
}

// Notifications as bytes in a pipe: each byte one notification, 'c' a change; closing the
// writing end breaks the connection.
class PipedScreenChanges final : public desktop::ScreenChanges {
public:
    PipedScreenChanges() { EXPECT_EQ(::pipe2(ends_, O_NONBLOCK | O_CLOEXEC), 0); }
    ~PipedScreenChanges() override {
        ::close(ends_[0]);
        if (ends_[1] >= 0) ::close(ends_[1]);
    }
    int fileDescriptor() const override { return ends_[0]; }
    bool takeChanges() override {
        ++reads;
        char bytes[64];
        bool changed = false;
        ssize_t count;
        while ((count = ::read(ends_[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < count; ++i) changed = changed || bytes[i] == 'c';
        }
        return changed;
    }
    void send(char notification) { EXPECT_EQ(::write(ends_[1], &notification, 1), 1); }
    void breakConnection() {
        ::close(ends_[1]);
        ends_[1] = -1;
    }

    int reads = 0;

private:
    int ends_[2] = {-1, -1};
};

void runLoopFor(int milliseconds) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(ScreenChangeWatch, ABurstOfChangesIsOneCallAndOtherNotificationsNone) {
    application();
    auto owned = std::make_unique<PipedScreenChanges>();
    auto& changes = *owned;
    int calls = 0;
    app::ScreenChangeWatch watch(std::move(owned), [&] { ++calls; });
    // Written before the loop runs, so no stall of this thread can split the burst in two.
    for (int i = 0; i < 5; ++i) changes.send('c');
    ASSERT_TRUE(processEventsUntil([&] { return calls > 0; }));
    runLoopFor(app::ScreenChangeWatch::settleMilliseconds * 3);
    EXPECT_EQ(calls, 1);
    const int reads = changes.reads;
    changes.send('x');
    ASSERT_TRUE(processEventsUntil([&] { return changes.reads > reads; }));
    runLoopFor(app::ScreenChangeWatch::settleMilliseconds * 3);
    EXPECT_EQ(calls, 1);
}

TEST(ScreenChangeWatch, ABrokenConnectionIsNoLongerWatched) {
    application();
    auto owned = std::make_unique<PipedScreenChanges>();
    auto& changes = *owned;
    app::ScreenChangeWatch watch(std::move(owned), [] {});
    changes.breakConnection();
    runLoopFor(200);
    EXPECT_LE(changes.reads, 2) << "an end of file that stays readable must not spin the loop";
}

}  // namespace
}  // namespace amberglade::testing
