// The share window as the user sees it in each phase, its keys and buttons, the model's
// notifications, and which arguments count as shared files.

#include "QtTestApplication.h"

#include "amberglade/share/ShareModel.h"
#include "amberglade/share/ShareView.h"
#include "amberglade/share/ShareViewController.h"
#include "amberglade/share/SharedFiles.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <string>
#include <vector>

namespace amberglade::testing {
namespace {

using share::SharePhase;
using Kind = SharePhase::Kind;

QList<QUrl> files(std::initializer_list<const char*> paths) {
    QList<QUrl> urls;
    for (const char* path : paths) urls.append(QUrl::fromLocalFile(QString::fromUtf8(path)));
    return urls;
}

class ShareSheetTest : public ::testing::Test {
protected:
    std::string text(const char* name) const {
        return view.findChild<QLabel*>(QString::fromLatin1(name))->text().toStdString();
    }
    // The controls the window shows now, in order.
    std::vector<std::string> controls() const {
        std::vector<std::string> shown;
        if (view.findChild<QProgressBar*>(QStringLiteral("progress"))->isVisibleTo(&view)) shown.push_back("progress");
        for (const char* name : {"cancel", "send", "ok"}) {
            const auto* button = view.findChild<QPushButton*>(QString::fromLatin1(name));
            if (button->isVisibleTo(&view)) shown.push_back(button->text().toStdString());
        }
        return shown;
    }
    void press(int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    }

    // Before the window, which needs it.
    QApplication& app = application();
    share::ShareModel model;
    int cancels = 0;
    int sends = 0;
    share::ShareView view{model, [this] { ++cancels; }, [this] { ++sends; }};
};

TEST_F(ShareSheetTest, EachPhaseShowsItsTextsAndControls) {
    const std::string aboutSending =
        "It goes to the device connected to Amberglade Host, which can save it in the Files app. Folders go as zips.";
    struct Case {
        SharePhase phase;
        QList<QUrl> files;
        std::string title;
        std::string detail;
        std::vector<std::string> controls;
    };
    const Case cases[] = {
        {{Kind::loading}, {}, "Send 0 items to your iPhone or iPad", aboutSending, {"progress"}},
        {{Kind::ready},
         files({"/home/u/Report.pdf"}),
         "Send Report.pdf to your iPhone or iPad",
         aboutSending,
         {"Cancel", "Send"}},
        {{Kind::ready},
         files({"/a/one.txt", "/a/Photos", "/b/two.png"}),
         "Send 3 items to your iPhone or iPad",
         aboutSending,
         {"Cancel", "Send"}},
        {{Kind::sending}, files({"/a/x", "/a/y"}), "Send 2 items to your iPhone or iPad", aboutSending, {"progress"}},
        {{Kind::nothing}, {}, "Nothing to send", "Share files or folders from the file manager.", {"OK"}},
        {{Kind::noDevice},
         files({"/a/x"}),
         "No device is connected",
         "Connect your iPhone or iPad to this computer with Amberglade, then share again.",
         {"OK"}},
        {{Kind::hostNotRunning},
         files({"/a/x"}),
         "Amberglade Host isn't running",
         "Open Amberglade Host, connect your iPhone or iPad, then share again.",
         {"OK"}},
        {SharePhase::sent("Kitchen iPad"), files({"/a/x"}), "Sent to Kitchen iPad", "Tap Save there to keep it.", {}},
        {SharePhase::sent(""), files({"/a/x"}), "Sent", "Tap Save there to keep it.", {}},
        {SharePhase::sent("Kitchen iPad", "Left out Photos/pipe: it is neither a file nor a folder"),
         files({"/a/Photos"}),
         "Sent to Kitchen iPad",
         "Left out Photos/pipe: it is neither a file nor a folder\nTap Save there to keep the rest.",
         {"OK"}},
        {SharePhase::failed("Kitchen iPad can't receive files: this computer has no Downloads folder"),
         files({"/a/x"}),
         "Nothing was sent",
         "Kitchen iPad can't receive files: this computer has no Downloads folder",
         {"OK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        model.setFiles(c.files);
        model.setPhase(c.phase);
        EXPECT_EQ(text("title"), c.title);
        EXPECT_EQ(text("detail"), c.detail);
        EXPECT_EQ(controls(), c.controls);
        EXPECT_EQ(view.width(), share::ShareView::sheetWidth);
    }
}

TEST_F(ShareSheetTest, TheViewersNameIsShownAsPlainTextNeverAsMarkup) {
    model.setPhase(SharePhase::sent("<b>Kitchen</b> <img src=x>"));
    const auto* title = view.findChild<QLabel*>(QStringLiteral("title"));
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->text().toStdString(), "Sent to <b>Kitchen</b> <img src=x>");
}

TEST_F(ShareSheetTest, ReturnPressesTheDefaultButtonEscapeOnlyCancelAndClosingCancels) {
    model.setFiles(files({"/a/x"}));
    model.setPhase({Kind::ready});
    press(Qt::Key_Return);
    EXPECT_EQ(sends, 1);
    press(Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);

    model.setPhase({Kind::noDevice});
    press(Qt::Key_Escape);
    EXPECT_EQ(cancels, 1) << "only Cancel answers Escape";
    press(Qt::Key_Enter);
    EXPECT_EQ(cancels, 2) << "OK cancels the share";
    EXPECT_EQ(sends, 1);

    model.setPhase({Kind::sending});
    press(Qt::Key_Return);
    press(Qt::Key_Escape);
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(cancels, 2);

    view.show();
    view.close();
    EXPECT_EQ(cancels, 3);
}

TEST(ShareModelTest, EqualAssignmentsNotifyNobody) {
    application();
    share::ShareModel model;
    int phases = 0;
    int fileLists = 0;
    QObject::connect(&model, &share::ShareModel::phaseChanged, [&] { ++phases; });
    QObject::connect(&model, &share::ShareModel::filesChanged, [&] { ++fileLists; });

    model.setPhase({Kind::loading});
    EXPECT_EQ(phases, 0) << "loading is where it starts";
    model.setPhase({Kind::noDevice});
    model.setPhase({Kind::noDevice});
    EXPECT_EQ(phases, 1);
    model.setPhase(SharePhase::sent("A"));
    model.setPhase(SharePhase::sent("A"));
    model.setPhase(SharePhase::sent("B"));
    EXPECT_EQ(phases, 3);

    model.setFiles(files({"/a/x", "/a/y"}));
    model.setFiles(files({"/a/x", "/a/y"}));
    EXPECT_EQ(fileLists, 1);
    model.setFiles(files({"/a/y", "/a/x"}));
    EXPECT_EQ(fileLists, 2);
}

TEST(SharedFilesTest, PathsAndLocalFileURLsAreSharedEverythingElseIsSkipped) {
    const auto here = QDir::currentPath();
    struct Case {
        QString argument;
        std::optional<QString> file;
    };
    const Case cases[] = {
        {"/home/u/Report final.pdf", "file:///home/u/Report%20final.pdf"},
        {"/home/u/Photos/", "file:///home/u/Photos"},
        {"file:///home/u/a.txt", "file:///home/u/a.txt"},
        {"file://localhost/home/u/a.txt", "file:///home/u/a.txt"},
        {"file:///home/u/%C3%A9t%C3%A9.txt", "file:///home/u/%C3%A9t%C3%A9.txt"},
        {"notes.txt", QUrl::fromLocalFile(here + "/notes.txt").toString()},
        {"https://example.com/report.pdf", std::nullopt},
        {"smb://server/share/a.txt", std::nullopt},
        {"file://server/share/a.txt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        const auto shared = share::sharedFiles({c.argument});
        if (c.file) {
            ASSERT_EQ(shared.size(), 1);
            EXPECT_EQ(shared.front().toString(QUrl::FullyEncoded).toStdString(), c.file->toStdString());
        } else {
            EXPECT_TRUE(shared.isEmpty());
        }
    }
    EXPECT_EQ(share::sharedFiles({"/b", "https://x.org/a", "/a"}), files({"/b", "/a"})) << "order kept";
}

TEST(ShareViewControllerTest, ANonFileURIIsNothingToSendAndOkCancels) {
    application();
    std::vector<int> ends;
    share::ShareViewController controller([&](int code) { ends.push_back(code); });
    EXPECT_EQ(controller.model().phase(), SharePhase{Kind::loading});
    controller.loadItems({"https://example.com/Report.pdf"});
    EXPECT_TRUE(controller.model().files().isEmpty());
    EXPECT_EQ(controller.model().phase(), SharePhase{Kind::nothing});

    controller.cancel();
    controller.cancel();
    EXPECT_EQ(ends, std::vector<int>{1}) << "the share ends once, as cancelled";
}

TEST(ShareViewControllerTest, FilesAreReadyToSend) {
    application();
    share::ShareViewController controller(nullptr);
    controller.loadItems({"/home/u/Report.pdf", "file:///home/u/Photos"});
    EXPECT_EQ(controller.model().files(), files({"/home/u/Report.pdf", "/home/u/Photos"}));
    EXPECT_EQ(controller.model().phase(), SharePhase{Kind::ready});
    controller.cancel();  // nobody to tell: nothing happens
}

}  // namespace
}  // namespace amberglade::testing
