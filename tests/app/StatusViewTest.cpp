// The status view on a private X server (Qt's offscreen platform when none starts), on a
// controller on fakes: rows that follow the server's events, the buttons' effects, names shown as
// they are, the setup checklist, and updates that keep the widgets (and the focus) they had. Saves
// pictures of the panel for a human look.

#include "ControllerFixture.h"
#include "QtTestApplication.h"

#include "amberglade/app/SetupChecklist.h"
#include "amberglade/app/StatusView.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>

namespace amberglade::testing {
namespace {

using S = session::HostServer;

// The rate is deliberately not whole: the view has to show 59.6 as 60 fps, which proves that it
// goes through the rounding of the status texts.
session::StreamStatus fullHD() {
    session::StreamStatus status;
    status.width = 1920;
    status.height = 1080;
    status.framesPerSecond = 59.6;
    status.megabitsPerSecond = 12.5;
    return status;
}

// Each test makes the controller with makeAndStart(), puts a view on it, plays the server's part
// with emit(), and then reads the widgets back through the helpers here. The helpers search by
// what a user can read or hear, not by object names, so changing a text in the view means changing
// it here too.
class StatusViewTest : public ControllerFixture {
protected:
    // Qt ends the program when a widget is made before its application exists, so this has to run
    // before view().
    void SetUp() override { applicationOnPrivateX(800, 600); }

    // The actions only count their calls. They capture this fixture, so a view must not outlive
    // it; the tests keep theirs in local variables.
    std::unique_ptr<app::StatusView> view() {
        return std::make_unique<app::StatusView>(
            host, app::StatusView::Actions{[this] { ++pairingWindows; }, [this] { ++quits; }});
    }

    // The labels a user would see in `view` (were it on screen) with exactly `text`.
    static std::vector<QLabel*> shownLabels(QWidget& view, const QString& text) {
        // isVisibleTo() rather than isVisible(), since most tests never show the window and
        // isVisible() would then be false for every label in it.
        std::vector<QLabel*> found;
        for (auto* label : view.findChildren<QLabel*>()) {
            if (label->isVisibleTo(&view) && label->text() == text) found.push_back(label);
        }
        return found;
    }
    static bool shows(QWidget& view, const std::string& text) {
        return !shownLabels(view, QString::fromStdString(text)).empty();
    }
    // Finds hidden buttons as well, so finding one says nothing about whether it is shown; callers
    // that care ask isVisibleTo(). Gives nullptr when there is no match, and the first match when
    // there are several.
    static QPushButton* button(QWidget& view, const QString& textOrAccessibleName) {
        for (auto* candidate : view.findChildren<QPushButton*>()) {
            if (candidate->text() == textOrAccessibleName || candidate->accessibleName() == textOrAccessibleName) {
                return candidate;
            }
        }
        return nullptr;
    }
    static QCheckBox* checkBox(QWidget& view, const QString& text) {
        for (auto* candidate : view.findChildren<QCheckBox*>()) {
            if (candidate->text() == text) return candidate;
        }
        return nullptr;
    }
    // The rows' buttons share the accessible name "Remove", so the device's name in the tooltip is
    // what tells them apart.
    static QPushButton* removeButton(QWidget& view, const std::string& deviceName) {
        for (auto* candidate : view.findChildren<QPushButton*>()) {
            if (candidate->accessibleName() == "Remove" &&
                toolTipAsRead(*candidate) == "Remove " + deviceName + "; it can't connect until it pairs again") {
                return candidate;
            }
        }
        return nullptr;
    }
    // A checklist that was never made and one that is hidden both count as not shown.
    static bool checklistShown(QWidget& view) {
        const auto* checklist = view.findChild<app::SetupChecklist*>();
        return checklist && checklist->isVisibleTo(&view);
    }
    // Reads the tooltip as rich text, the way Qt displays one that looks like markup. A name such
    // as <b>x</b> comes back whole only if the view escaped it; unescaped, the tags would be taken
    // as formatting and just x would be left.
    static std::string toolTipAsRead(const QWidget& widget) {
        QTextDocument document;
        document.setHtml(widget.toolTip());
        return document.toPlainText().toStdString();
    }
    // The directory macro must be a string literal, because it is joined to "/" at compile time.
    // mkpath() also succeeds when the directory is already there.
    static void saveScreenshot(QWidget& view, const QString& name) {
        QDir().mkpath(AMBERGLADE_SCREENSHOT_DIR);
        // Sized before it is shown: a shown window's new size arrives only when the X server says so.
        view.resize(view.sizeHint());
        view.show();
        // Lets the pending show and layout events run, so that the picture has the widgets in
        // their final places.
        QApplication::processEvents();
        EXPECT_TRUE(view.grab().save(QStringLiteral(AMBERGLADE_SCREENSHOT_DIR "/") + name + QStringLiteral(".png")));
    }

    int pairingWindows = 0;
    int quits = 0;
};

TEST_F(StatusViewTest, RowsFollowTheServersEvents) {
    makeAndStart();
    const auto status = view();
    EXPECT_TRUE(shows(*status, "Starting…"));
    EXPECT_FALSE(shows(*status, "Name"));
    EXPECT_TRUE(shows(*status, "Waiting for an iPhone or iPad"));
    EXPECT_FALSE(shows(*status, "Stream"));
    EXPECT_FALSE(shows(*status, "Files"));
    EXPECT_FALSE(shows(*status, "Problem"));
    // The button exists from the start and is merely hidden, which is why it can be dereferenced
    // here without a check.
    EXPECT_FALSE(button(*status, "Disconnect")->isVisibleTo(status.get()));

    // The address line needs both halves: the port comes with this event, the address from the
    // fixture's network inventory.
    emit(S::Listening{47820});
    emit(S::Advertised{"Studio Host"});
    EXPECT_TRUE(shows(*status, "192.0.2.10:47820"));
    EXPECT_TRUE(shows(*status, "Name"));
    EXPECT_TRUE(shows(*status, "Studio Host"));

    emit(S::ViewerConnected{"Anna's iPhone", std::nullopt});
    EXPECT_FALSE(shows(*status, "Waiting for an iPhone or iPad"));
    EXPECT_TRUE(shows(*status, "Anna's iPhone"));
    // Read right after the connection, before a full second has been counted.
    EXPECT_TRUE(shows(*status, "0:00"));
    EXPECT_TRUE(button(*status, "Disconnect")->isVisibleTo(status.get()));
    EXPECT_EQ(toolTipAsRead(*button(*status, "Disconnect")),
              "End Anna's iPhone's session. It won't reconnect until someone connects from it again.");

    emit(S::Streaming{fullHD()});
    EXPECT_TRUE(shows(*status, "Stream"));
    EXPECT_TRUE(shows(*status, "1920×1080 · 60 fps · 12.5 Mbps"));
    emit(S::Paused{});
    EXPECT_TRUE(shows(*status, "Paused. The viewer can resume it."));

    // The test writes neither file: two paths are enough for the count in the text.
    emit(S::FilesReceived{{folder / "a.txt", folder / "b.txt"}});
    EXPECT_TRUE(shows(*status, "2 files arrived in Downloads, and are on the clipboard"));
    emit(S::Failed{"The port is taken"});
    EXPECT_TRUE(shows(*status, "Problem"));
    EXPECT_TRUE(shows(*status, "The port is taken"));

    // Comes while the stream is paused, so the stream's row must go with the Viewer and not wait
    // for the stream to end by itself.
    emit(S::ViewerDisconnected{});
    EXPECT_TRUE(shows(*status, "Waiting for an iPhone or iPad"));
    EXPECT_FALSE(shows(*status, "Anna's iPhone"));
    EXPECT_FALSE(shows(*status, "Stream"));
}

TEST_F(StatusViewTest, ButtonsEndTheSessionRemoveTheDeviceOpenPairingAndQuit) {
    pairDevice("Kitchen iPad");
    pairDevice("Pixel");
    makeAndStart();
    const auto status = view();
    // With a device paired, pairing is not the default action and the offer to get the app is
    // hidden. Both turn around further down, once the last device is removed.
    EXPECT_FALSE(button(*status, "Pair New Device…")->isDefault());
    EXPECT_FALSE(shows(*status, "Get Amberglade for iPhone and iPad"));

    emit(S::ViewerConnected{"Anna's iPhone", std::nullopt});
    button(*status, "Disconnect")->click();
    EXPECT_EQ(serverMaker->server->endSessions, 1);

    auto* removeKitchen = removeButton(*status, "Kitchen iPad");
    ASSERT_NE(removeKitchen, nullptr);
    removeKitchen->click();
    // A widget handed to deleteLater() stays a child of the view, where findChildren() still finds
    // it, until its deferred deletion is delivered. No event loop runs here, so the test delivers
    // it before looking for the row. `removeKitchen` must not be used after this.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(host->trustedDevices().size(), 1u);
    EXPECT_EQ(host->trustedDevices()[0].name, "Pixel");
    // Removing a device has to reach the running server as well as the stored list.
    EXPECT_EQ(serverMaker->server->forgotten.size(), 1u);
    EXPECT_FALSE(shows(*status, "Kitchen iPad"));
    EXPECT_EQ(removeButton(*status, "Kitchen iPad"), nullptr);
    EXPECT_TRUE(shows(*status, "Pixel"));

    ASSERT_NE(removeButton(*status, "Pixel"), nullptr);
    removeButton(*status, "Pixel")->click();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(host->trustedDevices().empty());
    // All device rows use this accessible name, so finding none means that no row is left.
    EXPECT_EQ(button(*status, "Remove"), nullptr);
    EXPECT_TRUE(shows(*status, "None yet. Only paired devices can see or control this computer."));
    EXPECT_TRUE(shows(*status, "Get Amberglade for iPhone and iPad"));
    EXPECT_TRUE(button(*status, "Pair New Device…")->isDefault());

    button(*status, "Pair New Device…")->click();
    EXPECT_EQ(pairingWindows, 1);
    button(*status, "Quit Amberglade Host")->click();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(button(*status, "Quit Amberglade Host")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

// Names come from other devices and may contain anything. A QLabel left on its automatic format
// would guess that these are rich text and render the tags.
TEST_F(StatusViewTest, NamesThatLookLikeMarkupShowTheirCharacters) {
    pairDevice("<b>x</b>");
    makeAndStart();
    const auto status = view();
    emit(S::Advertised{"<i>host</i>"});
    emit(S::ViewerConnected{"<b>x</b>", std::nullopt});
    emit(S::Failed{"<a href='x'>broken</a>"});

    // The Viewer's name and the paired device's name.
    const auto names = shownLabels(*status, "<b>x</b>");
    ASSERT_EQ(names.size(), 2u);
    // text() returns the raw string whatever the format, so finding the label isn't enough; the
    // format decides what is drawn.
    for (const auto* label : names) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    for (const auto* text : {"<i>host</i>", "<a href='x'>broken</a>"}) {
        const auto labels = shownLabels(*status, text);
        ASSERT_EQ(labels.size(), 1u) << text;
        EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText) << text;
    }
    EXPECT_EQ(toolTipAsRead(*button(*status, "Disconnect")),
              "End <b>x</b>'s session. It won't reconnect until someone connects from it again.");
    EXPECT_NE(removeButton(*status, "<b>x</b>"), nullptr);
}

TEST_F(StatusViewTest, TheChecklistShowsOnlyWhileAPermissionIsMissing) {
    makeAndStart();
    const auto status = view();
    // The local network counts as allowed only once the service is announced.
    EXPECT_TRUE(checklistShown(*status));
    emit(S::Advertised{"Studio Host"});
    // The fixture's other permissions are granted from the start, so the announcement alone
    // completes the set, and the denial below alone breaks it.
    ASSERT_TRUE(host->allPermissionsGranted());
    EXPECT_FALSE(checklistShown(*status));
    emit(S::LocalNetworkDenied{});
    EXPECT_TRUE(checklistShown(*status));
}

TEST_F(StatusViewTest, UpdatesKeepTheWidgetsAndTheFocus) {
    pairDevice("Kitchen iPad");
    makeAndStart();
    const auto status = view();
    status->show();
    auto* pair = button(*status, "Pair New Device…");
    pair->setFocus();
    // focusWidget() answers for the window even when it isn't the active one, so the test doesn't
    // rely on the X server handing over the focus.
    ASSERT_EQ(status->focusWidget(), pair);
    emit(S::Listening{47820});
    const auto addressLabels = shownLabels(*status, "192.0.2.10:47820");
    ASSERT_EQ(addressLabels.size(), 1u);
    // Kept as bare pointers and only compared later, never dereferenced, so a widget that was
    // deleted meanwhile fails the test without crashing it.
    const auto widgetsBefore = status->findChildren<QWidget*>();

    // Changes the address under a running server; refreshing the permissions is what makes the
    // controller look at the network again.
    inventory->ipv4 = {"192.0.2.11"};
    host->refreshPermissions();
    emit(S::ViewerConnected{"Anna's iPhone", std::nullopt});
    emit(S::Streaming{fullHD()});
    emit(S::ViewerDisconnected{});
    const identity::TrustStore::Peer pixel{Bytes(32, 9), "Pixel", std::nullopt, identity::Date::now()};
    // Stored before the event, so that a reader of the trusted devices finds the new one when told
    // of the pairing.
    serverMaker->trust->add(pixel);
    emit(S::Paired{pixel});

    // Compares pointers: the very label that showed .10 must now show .11, so its text was changed
    // in place.
    EXPECT_EQ(shownLabels(*status, "192.0.2.11:47820"), addressLabels);
    EXPECT_EQ(status->focusWidget(), pair);
    // Only the new device's row was added.
    for (auto* widget : widgetsBefore) EXPECT_TRUE(status->findChildren<QWidget*>().contains(widget));
    EXPECT_TRUE(shows(*status, "Pixel"));
}

TEST_F(StatusViewTest, TheLoginSwitchSnapsBackWhenTheChangeFails) {
    makeAndStart();
    const auto status = view();
    auto* login = checkBox(*status, "Open at Login");
    ASSERT_NE(login, nullptr);
    EXPECT_FALSE(login->isChecked());
    login->click();
    EXPECT_TRUE(loginItem->enabled);
    EXPECT_TRUE(login->isChecked());
    // Makes the next change fail. The click itself has already unchecked the box, so the view has
    // to set it back to what the login item really is.
    loginItem->failure = "Not allowed";
    login->click();
    EXPECT_TRUE(loginItem->enabled);
    EXPECT_TRUE(login->isChecked());
}

TEST_F(StatusViewTest, TheAwaySwitchGoesThroughTheControllerAndTheTextFollowsTheAwayHost) {
    pairDevice("Kitchen iPad");
    makeAndStart();
    // Sent before the view is made, so the view must take its first texts from the controller's
    // present state and not only from later events.
    emit(session::HostServer::Listening{47820});
    const auto status = view();
    auto* away = checkBox(*status, "Allow Access from Away");
    ASSERT_NE(away, nullptr);
    EXPECT_TRUE(away->isChecked());
    EXPECT_TRUE(shows(*status, "Connecting to the Amberglade service…"));
    // Goes in through the callback that the controller gave its away host, the path a real change
    // of state would take.
    awayMaker->last().events.stateChanged(away::AwayState::online);
    settle();
    EXPECT_TRUE(
        shows(*status, "Paired devices can reach this computer from anywhere. It stays awake while plugged in."));

    away->click();
    EXPECT_FALSE(host->allowsAccessFromAway());
    EXPECT_FALSE(away->isChecked());
    EXPECT_EQ(awayMaker->last().stops, 1);
    EXPECT_TRUE(shows(*status, "Paired devices connect only on this computer's network."));
}

TEST_F(StatusViewTest, WithoutARendezvousServiceTheAwaySwitchIsOffAndDisabledAndSaysWhy) {
    // Set before makeAndStart(), as the controller is made there.
    rendezvousService = false;
    pairDevice("Kitchen iPad");
    makeAndStart();
    emit(session::HostServer::Listening{47820});
    const auto status = view();
    auto* away = checkBox(*status, "Allow Access from Away");
    ASSERT_NE(away, nullptr);
    ASSERT_TRUE(host->allowsAccessFromAway()) << "the stored switch is kept for a build with a service";
    EXPECT_FALSE(away->isChecked());
    EXPECT_FALSE(away->isEnabled());
    EXPECT_TRUE(shows(*status, "Access from away needs a rendezvous service, set when Amberglade Host is built."));
    EXPECT_FALSE(shows(*status, "Connecting to the Amberglade service…"));
    // Although the stored switch is on and a device is paired, no away host is made and the
    // computer isn't kept awake.
    EXPECT_TRUE(awayMaker->made.empty());
    EXPECT_FALSE(stayAwake->enabled);
}

// Each scene has its own block, so its view is gone before the next makeAndStart() makes the
// controller again.
TEST_F(StatusViewTest, SavesPicturesOfThePanel) {
    makeAndStart();
    {
        const auto status = view();
        emit(S::Listening{47820});
        emit(S::Advertised{"Studio Host"});
        saveScreenshot(*status, "status-view-waiting");
    }
    {
        pairDevice("Kitchen iPad");
        pairDevice("Anna's iPhone");
        makeAndStart();
        const auto status = view();
        emit(S::Listening{47820});
        emit(S::Advertised{"Studio Host"});
        emit(S::ViewerConnected{"Kitchen iPad", std::nullopt});
        emit(S::Streaming{fullHD()});
        emit(S::FilesReceived{{folder / "a.txt"}});
        saveScreenshot(*status, "status-view-viewer");
    }
    {
        // Screen capture is refused here and, as nothing is announced, the local network doesn't
        // count as allowed either, so the checklist has more than one thing to ask for.
        access->capture = false;
        makeAndStart();
        const auto status = view();
        emit(S::Listening{47820});
        EXPECT_TRUE(checklistShown(*status));
        saveScreenshot(*status, "status-view-checklist");
    }
}

}  // namespace
}  // namespace amberglade::testing
