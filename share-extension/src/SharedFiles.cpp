#include "amberglade/share/SharedFiles.h"

#include <QDir>
#include <QRegularExpression>

#include <optional>

namespace amberglade::share {
namespace {

// A URL scheme before the first colon, as RFC 3986 spells it. File managers pass absolute paths,
// so a relative path that happens to look like this is the rare loser.
bool hasScheme(const QString& argument) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    return scheme.match(argument).hasMatch();
}

std::optional<QUrl> fileURL(const QString& argument) {
    if (argument.isEmpty()) return std::nullopt;
    if (argument.startsWith(QLatin1Char('/')) || !hasScheme(argument)) {
        return QUrl::fromLocalFile(QDir::cleanPath(QDir::current().absoluteFilePath(argument)));
    }
    const QUrl url(argument, QUrl::StrictMode);
    const bool onThisComputer = url.host().isEmpty() || url.host() == QStringLiteral("localhost");
    if (!url.isValid() || !url.isLocalFile() || !onThisComputer || url.path().isEmpty()) return std::nullopt;
    // The same URL without "localhost", so the host reads one form only.
    return QUrl::fromLocalFile(url.path(QUrl::FullyDecoded));
}

}  // namespace

QList<QUrl> sharedFiles(const QStringList& arguments) {
    QList<QUrl> files;
    for (const auto& argument : arguments) {
        if (const auto url = fileURL(argument)) files.append(*url);
    }
    return files;
}

}  // namespace amberglade::share
