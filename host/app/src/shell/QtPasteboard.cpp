#include "amberglade/app/Pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QUrl>

namespace amberglade::app {
namespace {

class QtPasteboard final : public Pasteboard {
public:
    QtPasteboard() {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &context_, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard) ++changeCount_;
        });
    }

    void writeText(const ClipboardContent& content) override {
        auto data = std::make_unique<QMimeData>();
        const auto text = QString::fromStdString(content.text);
        data->setText(text);
        data->setData(QStringLiteral("text/plain;charset=utf-8"), text.toUtf8());
        if (content.rtf) {
            data->setData(QStringLiteral("text/rtf"), QByteArray(reinterpret_cast<const char*>(content.rtf->data()),
                                                                 static_cast<qsizetype>(content.rtf->size())));
        }
        QGuiApplication::clipboard()->setMimeData(data.release(), QClipboard::Clipboard);
    }

    void writeFiles(const std::vector<std::filesystem::path>& files) override {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        // GNOME's file manager pastes only what it finds in its own format.
        QByteArray gnomeCopied("copy");
        for (const auto& file : files) {
            const auto url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
            urls.append(url);
            gnomeCopied.append('\n').append(url.toEncoded());
        }
        data->setUrls(urls);
        data->setData(QStringLiteral("x-special/gnome-copied-files"), gnomeCopied);
        QGuiApplication::clipboard()->setMimeData(data.release(), QClipboard::Clipboard);
    }

    std::int64_t changeCount() const override { return changeCount_; }

private:
    QObject context_;
    std::int64_t changeCount_ = 0;
};

}  // namespace

std::shared_ptr<Pasteboard> makeQtPasteboard() { return std::make_shared<QtPasteboard>(); }

}  // namespace amberglade::app
