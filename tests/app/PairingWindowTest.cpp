// The pairing window on a private X server (Qt's offscreen platform when none starts): its QR
// image as a camera reads it, its panels through the pairing states, and its hold on the code.

#include "ControllerFixture.h"
#include "QtTestApplication.h"

#include "amberglade/app/PairingWindow.h"
#include "amberglade/app/QrImage.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

#include <functional>

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;
using S = session::HostServer;

void saveScreenshot(QWidget& widget, const QString& name) {
    widget.grab().save(QStringLiteral(AMBERGLADE_SCREENSHOT_DIR "/pairing-%1.png").arg(name));
}

// What zbarimg reads in the picture, as a camera would; empty when it finds no code.
std::string decodeQR(const QPixmap& picture, const std::filesystem::path& file) {
    EXPECT_TRUE(picture.save(QString::fromStdString(file.string())));
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", QString::fromStdString(file.string())});
    // A reader that hangs is killed and counts as having found no code, so the comparison fails
    // instead of the test run standing still.
    if (!zbar.waitForFinished(10000)) {
        zbar.kill();
        zbar.waitForFinished(2000);
        return {};
    }
    return zbar.readAllStandardOutput().trimmed().toStdString();
}

class PairingWindowTest : public ControllerFixture {
protected:
    void SetUp() override { applicationOnPrivateX(800, 600); }

    // The texts of the labels and buttons the window shows now.
    QStringList shownTexts() const {
        QStringList texts;
        for (auto* label : window->findChildren<QLabel*>()) {
            // Asks whether the label would show if the window did, so a label on a hidden panel is
            // left out whatever the state of the window itself.
            if (label->isVisibleTo(window.get()) && !label->text().isEmpty()) texts << label->text();
        }
        for (auto* button : window->findChildren<QPushButton*>()) {
            if (button->isVisibleTo(window.get())) texts << button->text();
        }
        return texts;
    }

    // Every shown text has the height its wrapped lines need: the window followed the new texts.
    void expectWholeTexts() const {
        for (auto* label : window->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(window.get()) || label->text().isEmpty()) continue;
            // A wrapped label needs more height the narrower it is, so the need is worked out for
            // the width it has now. Anything less would cut off its last lines.
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
    }

    QPushButton* shownButton(const QString& text) const {
        for (auto* button : window->findChildren<QPushButton*>()) {
            if (button->isVisibleTo(window.get()) && button->text() == text) return button;
        }
        // Fails the test here by name; a caller that clicks the null result would otherwise crash
        // without saying which button was missing.
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    QWidget* codeView() const {
        for (auto* child : window->findChildren<QWidget*>()) {
            // Found by its accessible name, so changing that text in the window makes this return
            // null.
            if (child->accessibleName() == "Pairing code") return child;
        }
        return nullptr;
    }

    void open() {
        // The window is kept after closing and shown again, so reopening goes through the same
        // object, as "reopening shows a new code" needs.
        if (!window) window = std::make_unique<app::PairingWindow>(host);
        window->show();
    }

    void pressKey(Qt::Key key) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        // Delivered straight to the window, without depending on which widget has the keyboard
        // focus.
        QApplication::sendEvent(window.get(), &press);
    }

    void pair(const std::string& name) {
        const identity::TrustStore::Peer peer{Bytes(32, 3), name, std::nullopt, identity::Date::now()};
        // The device is in the trust store before the event tells of it, so whoever handles the
        // event finds it there.
        serverMaker->trust->add(peer);
        emit(S::Paired{peer});
    }

    // The window goes while the fixture's host, which it was given, still exists.
    void TearDown() override { window.reset(); }

    std::unique_ptr<app::PairingWindow> window;
};

TEST(QrModuleScale, EachModuleIsAWholeNumberOfPixelsAndTheBitmapAtMostTwiceTheSize) {
    struct Case {
        int modules;
        int size;
        int scale;
    };
    // The scale is twice the size divided by the modules, rounded down, but at least 1: 440 / 25
    // gives 17, 440 / 57 gives 7, and 440 / 441 would give 0 and is raised to 1.
    for (const Case& c : {Case{25, 220, 17}, Case{57, 220, 7}, Case{441, 220, 1}}) {
        SCOPED_TRACE(c.modules);
        EXPECT_EQ(app::qrModuleScale(c.modules, c.size), c.scale);
    }
}

TEST(MakeQRImage, IsAWholeNumberOfPixelsPerModuleAndSizedInLogicalPixels) {
    const auto image = app::makeQRImage("amberglade", 220);
    // 440 / 21 rounds down to 20, so the bitmap is 420 pixels wide. It still counts as 220 logical
    // pixels, which makes its device pixel ratio about 1.9 rather than a whole number.
    ASSERT_TRUE(image);
    // 21 modules for a short text at level M, no quiet zone.
    EXPECT_EQ(image->width(), 21 * 20);
    EXPECT_EQ(image->height(), image->width());
    EXPECT_EQ(image->deviceIndependentSize(), QSizeF(220, 220));
    EXPECT_EQ(image->pixel(0, 0), qRgb(0, 0, 0));  // a finder pattern's corner
}

TEST_F(PairingWindowTest, TheDrawnCodeReadsAsTheInvitationsURLForANameWithSpacesAndAccents) {
    hostName = "Jürgen's Küche Studio";
    makeAndStart();
    open();
    ASSERT_TRUE(host->pairingInvitation());
    const auto url = host->pairingInvitation()->url();
    // Reads the code from a picture of the whole window, so margins, scaling and surroundings are
    // tested along with the code itself.
    EXPECT_EQ(decodeQR(window->grab(), folder / "window.png"), url);
    expectWholeTexts();
    saveScreenshot(*window, "invitation");
    EXPECT_EQ(window->width(), 340);
    EXPECT_TRUE(shownTexts().contains("Pair a New Device"));
    EXPECT_TRUE(shownTexts().contains("The code works once, within five minutes, and never leaves this screen."));

    auto* code = codeView();
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->isVisibleTo(window.get()));
    EXPECT_EQ(code->size(), QSize(240, 240));
    // Hard module edges: inside the white margin only black and white, however the bitmap was scaled.
    const auto drawn = code->grab().toImage();
    // The view is 240 wide and the code 220, which leaves a margin of 10 on each side: the loops
    // cover 10 to 229.
    for (int y = 10; y < 230; ++y) {
        for (int x = 10; x < 230; ++x) {
            // Drops the alpha byte, leaving the colour alone to compare; a grey value would mean
            // that the bitmap was smoothed while being scaled.
            const auto rgb = drawn.pixel(x, y) & 0xffffff;
            ASSERT_TRUE(rgb == 0 || rgb == 0xffffff) << x << "," << y;
        }
    }
    // The secret is in the picture only.
    const auto secret = QString::fromStdString(url.substr(url.find("&s=") + 3));
    // A tool tip or an accessible description would give the secret away as text, to the screen or
    // to assistive programs, so both are searched in every child widget.
    for (auto* child : window->findChildren<QWidget*>()) {
        EXPECT_FALSE(child->toolTip().contains(secret));
        EXPECT_FALSE(child->accessibleDescription().contains(secret));
    }
}

TEST_F(PairingWindowTest, APairedDeviceIsNamedAndDoneClosesTheWindow) {
    makeAndStart();
    open();
    pair("Kitchen iPad");
    EXPECT_EQ(shownTexts(),
              QStringList({"Paired with Kitchen iPad",
                           "It can now connect to this computer whenever it's on the same network.", "Done"}));
    EXPECT_EQ(codeView()->isVisibleTo(window.get()), false);
    expectWholeTexts();
    saveScreenshot(*window, "paired");
    // Return has to reach "Done" as the window's default action, without a click.
    pressKey(Qt::Key_Return);
    EXPECT_FALSE(window->isVisible());

    open();  // reopening shows a new code
    EXPECT_TRUE(host->pairingInvitation());
    EXPECT_TRUE(shownTexts().contains("Open Amberglade on your iPhone or iPad and scan this code."));
}

TEST_F(PairingWindowTest, AWithdrawnCodeIsSaidSoAndANewCodeReplacesTheNotice) {
    makeAndStart();
    open();
    emit(S::PairingWithdrawn{});
    EXPECT_EQ(shownTexts(), QStringList({"The code was taken down after several wrong attempts.", "Show a New Code"}));
    expectWholeTexts();
    saveScreenshot(*window, "withdrawn");
    // The same key now stands for "Show a New Code", so the default action follows the panel that
    // is showing.
    pressKey(Qt::Key_Return);
    ASSERT_TRUE(host->pairingInvitation());
    EXPECT_FALSE(host->pairingWithdrawn());
    EXPECT_TRUE(codeView()->isVisibleTo(window.get()));
}

TEST_F(PairingWindowTest, AnExpiredCodeLeavesTheNoCodePanel) {
    makeAndStart();
    open();
    // Taken while the taller panel with the code shows, to compare with once the code has run out.
    const int height = window->height();
    advance(app::HostController::pairingCodeLifetime);
    EXPECT_FALSE(host->pairingInvitation());
    EXPECT_EQ(shownTexts(), QStringList({"No pairing code is showing.", "Show a New Code"}));
    EXPECT_LT(window->height(), height);  // the window follows its shorter panel
    expectWholeTexts();
    saveScreenshot(*window, "no-code");
    shownButton("Show a New Code")->click();
    EXPECT_TRUE(host->pairingInvitation());
}

TEST_F(PairingWindowTest, EveryWayOfClosingTakesTheCodeDown) {
    struct Case {
        const char* name;
        bool paired;
        std::function<void()> close;
    };
    // "Done" exists on the paired panel alone, so that case pairs a device first.
    const Case cases[] = {
        {"Cancel", false, [this] { shownButton("Cancel")->click(); }},
        {"Done", true, [this] { shownButton("Done")->click(); }},
        {"close()", false, [this] { window->close(); }},
        {"Escape", false, [this] { pressKey(Qt::Key_Escape); }},
    };
    makeAndStart();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round reuses the window the previous one closed, and must start with a new
        // invitation.
        open();
        ASSERT_TRUE(host->pairingInvitation());
        if (c.paired) pair("Kitchen iPad");
        c.close();
        EXPECT_FALSE(window->isVisible());
        EXPECT_FALSE(host->pairingInvitation());
        // The server has to be told as well: its last invitation is none, so a code photographed
        // earlier is of no use once the window is closed.
        EXPECT_EQ(serverMaker->server->invitations.back(), std::nullopt);
    }
}

TEST_F(PairingWindowTest, OpeningWhileACodeShowsKeepsTheCodeAndItsTime) {
    makeAndStart();
    host->showPairingCode();
    const auto shown = host->pairingInvitation();
    // Opening the window must not restart the five minutes: 200 s before it and 99 s after make
    // 299 s, with the code still valid, and one more second reaches 300 s and ends it.
    advance(200s);
    open();
    EXPECT_EQ(host->pairingInvitation(), shown);
    advance(99s);
    EXPECT_EQ(host->pairingInvitation(), shown);
    advance(1s);
    EXPECT_FALSE(host->pairingInvitation());
    EXPECT_TRUE(shownTexts().contains("No pairing code is showing."));
}

TEST_F(PairingWindowTest, ADeviceNameIsShownAsWrittenNotAsMarkup) {
    makeAndStart();
    open();
    pair("<b>x</b>");
    for (auto* label : window->findChildren<QLabel*>()) {
        if (label->text() != "Paired with <b>x</b>") continue;
        // text() returns the raw string in either format, so matching it doesn't show how the name
        // is drawn. With plain text, a device can't style the window through its own name.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        return;
    }
    ADD_FAILURE() << "the device's name is not shown";
}

}  // namespace
}  // namespace amberglade::testing
