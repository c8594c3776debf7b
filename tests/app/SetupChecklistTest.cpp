// The setup checklist on a controller on fakes: each state's row, the re-checks while it is on
// screen, the reopen button and the buttons that ask again. Rendered on a private X server when one
// starts, else on Qt's offscreen platform.

#include "ControllerFixture.h"
#include "QtTestApplication.h"

#include "amberglade/app/Links.h"
#include "amberglade/app/PermissionRow.h"
#include "amberglade/app/SetupChecklist.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <filesystem>

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace amberglade::testing {
namespace {

using S = session::HostServer;
using app::PermissionRow;
using app::PermissionState;

std::vector<QString> shownTexts(const QWidget& widget) {
    std::vector<QString> texts;
    for (const auto* label : widget.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&widget) && !label->text().isEmpty()) texts.push_back(label->text());
    }
    return texts;
}

const QLabel& stateSymbol(const PermissionRow& row) {
    for (const auto* label : row.findChildren<QLabel*>()) {
        if (!label->accessibleName().isEmpty()) return *label;
    }
    throw std::runtime_error("the row has no state symbol");
}

// "gray", "green", "blue" or "orange": the hue of the symbol's most saturated opaque pixel.
std::string colourOf(const QLabel& symbol) {
    const auto image = symbol.pixmap().toImage();
    QColor strongest(Qt::transparent);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const auto pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 64) continue;
            if (!strongest.isValid() || strongest.alpha() < 64 || pixel.hsvSaturation() > strongest.hsvSaturation()) {
                strongest = pixel;
            }
        }
    }
    if (strongest.alpha() < 64) return "none";
    if (strongest.hsvSaturation() < 60) return "gray";
    const int hue = strongest.hsvHue();
    if (hue >= 20 && hue <= 45) return "orange";
    if (hue >= 90 && hue <= 160) return "green";
    if (hue >= 190 && hue <= 240) return "blue";
    return "hue " + std::to_string(hue);
}

std::vector<PermissionRow*> rowsOf(const app::SetupChecklist& checklist) {
    const auto rows = checklist.findChildren<PermissionRow*>();
    return {rows.begin(), rows.end()};
}

QPushButton* button(const QWidget& widget, const QString& text) {
    for (auto* candidate : widget.findChildren<QPushButton*>()) {
        if (candidate->text() == text) return candidate;
    }
    return nullptr;
}

// Stands in for the desktop's browser: keeps the addresses it was asked to open.
class OpenedPages final : public QObject {
    Q_OBJECT
public:
    OpenedPages() { QDesktopServices::setUrlHandler("https", this, "open"); }
    ~OpenedPages() override { QDesktopServices::unsetUrlHandler("https"); }
    std::vector<QUrl> pages;

    Q_INVOKABLE void open(const QUrl& page) { pages.push_back(page); }
};

void saveScreenshot(QWidget& widget, const std::string& name) {
    std::filesystem::create_directories(AMBERGLADE_SCREENSHOT_DIR);
    widget.grab().save(QString::fromStdString(std::string(AMBERGLADE_SCREENSHOT_DIR) + "/" + name + ".png"));
}

class SetupChecklistTest : public ControllerFixture {
protected:
    void SetUp() override { applicationOnPrivateX(640, 480); }

    // A checklist in a window of its own, as the status window holds it.
    std::unique_ptr<app::SetupChecklist> checklist() {
        auto made = std::make_unique<app::SetupChecklist>(host);
        made->setFixedWidth(320);
        return made;
    }

    // Counts the controller's re-checks: each one reads a new address list, and each new list
    // changes the next one, so that every re-check shows as one change.
    app::Observers::Token countChecks(int& checks) {
        inventory->ipv4 = {"192.0.2.11"};
        // The controller calls a copy of the callback, so what it saw is kept outside.
        return host->observe([this, &checks, seen = std::make_shared<std::vector<std::string>>(host->addresses())] {
            if (host->addresses() == *seen) return;
            *seen = host->addresses();
            ++checks;
            inventory->ipv4 = {checks % 2 ? "192.0.2.10" : "192.0.2.11"};
        });
    }
};

TEST_F(SetupChecklistTest, EachStateShowsItsSymbolDetailAndButtonsOnlyWhenRefused) {
    struct Case {
        PermissionState state;
        std::string colour;
        QString accessibleName;
        std::vector<QString> texts;
        bool buttons;
    };
    const QString title = "Screen Recording";
    const QString detail = "Shows this computer's screen on your iPhone or iPad.";
    const Case cases[] = {
        {PermissionState::checking, "gray", "Checking", {title, detail}, false},
        {PermissionState::granted, "green", "Allowed", {title}, false},
        {PermissionState::needsRestart,
         "blue",
         "Allowed, needs a reopen",
         {title, "Allowed. Reopen Amberglade Host to start using it."},
         false},
        {PermissionState::denied, "orange", "Not allowed", {title, detail}, true},
    };
    auto* actions = new QPushButton("Allow\u2026");
    PermissionRow row(title, detail, actions);
    row.show();
    // Every state after every other, so that nothing of an earlier state stays behind.
    for (const auto& before : cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "from " << static_cast<int>(before.state) << " to " << static_cast<int>(c.state));
            row.setState(before.state);
            row.setState(c.state);
            EXPECT_EQ(row.state(), c.state);
            EXPECT_EQ(colourOf(stateSymbol(row)), c.colour);
            EXPECT_EQ(stateSymbol(row).accessibleName(), c.accessibleName);
            EXPECT_EQ(shownTexts(row), c.texts);
            EXPECT_EQ(actions->isVisible(), c.buttons);
        }
    }
}

TEST_F(SetupChecklistTest, RowsFollowTheControllerInPlace) {
    access->capture = false;
    access->posting = true;
    makeAndStart();
    const auto view = checklist();
    const auto rows = rowsOf(*view);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(shownTexts(*rows[0]).front(), "Screen Recording");
    EXPECT_EQ(shownTexts(*rows[1]).front(), "Accessibility");
    EXPECT_EQ(
        shownTexts(*rows[2]),
        (std::vector<QString>{"Local Network", "Lets your iPhone or iPad find this computer and connect to it."}));
    EXPECT_EQ(rows[0]->state(), PermissionState::denied);
    EXPECT_EQ(rows[1]->state(), PermissionState::granted);
    EXPECT_EQ(rows[2]->state(), PermissionState::checking);

    const auto widgets = view->findChildren<QWidget*>();
    emit(S::Advertised{"Studio"});
    EXPECT_EQ(rows[2]->state(), PermissionState::granted);
    emit(S::LocalNetworkDenied{});
    EXPECT_EQ(rows[2]->state(), PermissionState::denied);
    EXPECT_EQ(view->findChildren<QWidget*>(), widgets);
}

TEST_F(SetupChecklistTest, ARefusedLocalNetworkSaysWhatTheLookForAvahiFound) {
    const QString purpose = "Lets your iPhone or iPad find this computer and connect to it.";
    struct Case {
        desktop::SystemService found;
        QString detail;
    };
    const Case cases[] = {
        {desktop::SystemService::notRunning,
         "The Avahi daemon is not running, so nothing announces this computer on the local network."},
        {desktop::SystemService::noSystemBus,
         "Can't reach the system bus (D-Bus) to ask whether the Avahi daemon is running."},
        {desktop::SystemService::noAnswer,
         "The system bus (D-Bus) did not answer when asked whether the Avahi daemon is running."},
    };
    makeAndStart();
    const auto view = checklist();
    auto* row = rowsOf(*view)[2];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail.toStdString());
        access->avahi = c.found;
        host->refreshPermissions();
        EXPECT_EQ(row->state(), PermissionState::denied);
        EXPECT_EQ(shownTexts(*row), (std::vector<QString>{"Local Network", c.detail}));
    }
    // Refused for another reason while Avahi runs: no reason to give but the row's own purpose.
    access->avahi = desktop::SystemService::runs;
    host->refreshPermissions();
    emit(S::LocalNetworkDenied{});
    EXPECT_EQ(shownTexts(*row), (std::vector<QString>{"Local Network", purpose}));
}

TEST_F(SetupChecklistTest, ReopenShowsOnlyWhileAGrantWaitsForANewProcessAndRelaunches) {
    access->capture = false;
    access->posting = false;
    makeAndStart();
    const auto view = checklist();
    view->show();
    auto* reopen = button(*view, "Reopen Amberglade Host");
    ASSERT_NE(reopen, nullptr);
    EXPECT_FALSE(reopen->isVisible());

    for (bool* grant : {&access->posting, &access->capture}) {
        *grant = true;
        host->refreshPermissions();
        EXPECT_TRUE(reopen->isVisible());
        *grant = false;
        host->refreshPermissions();
        EXPECT_FALSE(reopen->isVisible());
    }

    access->capture = true;
    host->refreshPermissions();
    reopen->click();
    EXPECT_EQ(process->relaunches, 1);
    settle();
    EXPECT_EQ(process->terminations, 1);
}

TEST_F(SetupChecklistTest, AllowLooksAgainAndOpenSettingsOpensTheHelpPage) {
    access->capture = false;
    access->posting = false;
    access->avahi = desktop::SystemService::notRunning;
    makeAndStart();
    host->refreshPermissions();
    const auto view = checklist();
    view->show();
    const auto rows = rowsOf(*view);
    ASSERT_EQ(rows.size(), 3u);
    for (auto* row : rows) ASSERT_EQ(row->state(), PermissionState::denied);
    EXPECT_EQ(button(*rows[2], "Allow\u2026"), nullptr);

    access->capture = true;
    button(*rows[0], "Allow\u2026")->click();
    EXPECT_EQ(rows[0]->state(), PermissionState::needsRestart);
    access->posting = true;
    button(*rows[1], "Allow\u2026")->click();
    EXPECT_EQ(rows[1]->state(), PermissionState::needsRestart);

    OpenedPages browser;
    button(*rows[2], "Open Settings")->click();
    access->capture = false;
    host->refreshPermissions();
    button(*rows[0], "Open Settings")->click();
    const QUrl help(QString::fromStdString(app::supportURL()));
    EXPECT_EQ(browser.pages, (std::vector<QUrl>{help, help}));
}

TEST_F(SetupChecklistTest, ReChecksAtOnceWhenShownThenEveryIntervalAndStopsWhenHidden) {
    ASSERT_EQ(app::SetupChecklist::pollInterval, std::chrono::seconds(2));
    makeAndStart();
    int checks = 0;
    const auto counting = countChecks(checks);
    QWidget window;
    auto* view = new app::SetupChecklist(host, &window);
    const auto* poll = view->findChild<QTimer*>();
    ASSERT_NE(poll, nullptr);

    // Started before the window shows, so that the poll, started by the showing, cannot have run
    // longer; a coarse timer may come 5 % early.
    QElapsedTimer sinceShown;
    sinceShown.start();
    window.show();
    EXPECT_EQ(checks, 1);
    ASSERT_TRUE(processEventsUntil([&] { return checks == 2; }));
    EXPECT_GE(sinceShown.elapsed(), 1900);

    // The window closing and the checklist itself going both take it off screen.
    const std::function<void(bool)> offScreen[] = {
        [&](bool off) { window.setVisible(!off); },
        [&](bool off) { view->setVisible(!off); },
    };
    for (const auto& hide : offScreen) {
        const int before = checks;
        hide(true);
        EXPECT_FALSE(poll->isActive());
        EXPECT_EQ(checks, before);
        hide(false);
        EXPECT_EQ(checks, before + 1);
        EXPECT_TRUE(poll->isActive());
    }
}

TEST_F(SetupChecklistTest, ScreenshotsShowEveryState) {
    access->capture = false;
    access->posting = true;
    makeAndStart();
    const auto first = checklist();
    first->show();
    QCoreApplication::processEvents();
    saveScreenshot(*first, "setup-checklist-denied-granted-checking");

    access->posting = false;
    makeAndStart();
    access->capture = true;
    emit(S::Advertised{"Studio"});
    host->refreshPermissions();
    const auto second = checklist();
    second->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(rowsOf(*second)[0]->state(), PermissionState::needsRestart);
    saveScreenshot(*second, "setup-checklist-reopen-denied-granted");
}

}  // namespace
}  // namespace amberglade::testing

#include "SetupChecklistTest.moc"
