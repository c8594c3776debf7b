// The Viewer's clipboard and files as other programs of the X session paste them: xclip reads the
// CLIPBOARD selection that the pasteboard owns.

#include "HelperMissing.h"
#include "amberglade/app/Pasteboard.h"

#include "QtTestApplication.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

namespace amberglade::testing {
namespace {

class QtPasteboardX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { applicationOnPrivateX(640, 480); }

    void SetUp() override {
        // Another program can paste only if both share an X server, so Qt's offscreen platform is
        // no substitute here.
        if (!isOnPrivateX()) HELPER_MISSING() << "Xvfb could not start";
        pasteboard = app::makeQtPasteboard();
    }

    // What xclip pastes of `target`, while this process's loop serves the selection.
    static QByteArray paste(const QString& target) {
        QProcess xclip;
        xclip.start("xclip", {"-selection", "clipboard", "-t", target, "-o"});
        QElapsedTimer waited;
        waited.start();
        // The selection's data comes from this process, so its event loop has to keep turning
        // while xclip waits. Blocking in waitForFinished() would leave each side waiting for the
        // other; after ten seconds the loop gives up with what was read so far.
        while (xclip.state() != QProcess::NotRunning && waited.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return xclip.readAllStandardOutput();
    }

    std::shared_ptr<app::Pasteboard> pasteboard;
};

TEST_F(QtPasteboardX11, TextAndRichTextReachOtherPrograms) {
    const auto before = pasteboard->changeCount();
    // The two escapes are ü and ß as single bytes, so the RTF itself is plain ASCII and has to
    // arrive byte for byte.
    const std::string rtf = "{\\rtf1 Gr\\'fc\\'dfe}";
    pasteboard->writeText(*ClipboardContent::fitting("Grüße", Bytes(rtf.begin(), rtf.end()), false));
    EXPECT_GT(pasteboard->changeCount(), before);
    EXPECT_EQ(paste("UTF8_STRING"), QByteArray("Grüße"));
    EXPECT_EQ(paste("text/plain;charset=utf-8"), QByteArray("Grüße"));
    EXPECT_EQ(paste("text/rtf"), QByteArray::fromStdString(rtf));

    pasteboard->writeText(*ClipboardContent::fitting("plain", std::nullopt, false));
    // TARGETS lists the formats on offer, so this shows that the second write replaced the first
    // as a whole.
    EXPECT_FALSE(paste("TARGETS").contains("text/rtf")) << "the old rich text must not linger";
}

TEST_F(QtPasteboardX11, FilesPasteIntoFileManagers) {
    pasteboard->writeFiles({"/tmp/Downloads/a b.txt", "/tmp/Downloads/c.png"});
    // Trimmed because a URI list may end in a line break; the space in the name has to arrive as
    // %20.
    EXPECT_EQ(paste("text/uri-list").trimmed(),
              QByteArray("file:///tmp/Downloads/a%20b.txt\r\nfile:///tmp/Downloads/c.png"));
    // This format begins with the action, "copy", and separates its lines with a bare newline. It
    // is compared untrimmed, so a newline at the end would fail.
    EXPECT_EQ(paste("x-special/gnome-copied-files"),
              QByteArray("copy\nfile:///tmp/Downloads/a%20b.txt\nfile:///tmp/Downloads/c.png"));
}

}  // namespace
}  // namespace amberglade::testing
