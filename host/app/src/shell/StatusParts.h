#pragma once

#include "amberglade/app/Symbols.h"

#include <QString>
#include <QWidget>

class QFrame;
class QLabel;

namespace amberglade::app {

// The pieces the status view is built from. GUI thread only; every widget returned is owned by
// the caller (or by the layout it is put in).

// Sizes relative to the application's font, standing in for the usual text styles.
enum class TextStyle { headline, subheadline, callout, caption, caption2 };
void applyTextStyle(QWidget* widget, TextStyle style);

// A label that shows `text` as it is, never as markup.
QLabel* plainLabel(const QString& text, TextStyle style);
// Drawn in the dimmed text colour of the palette.
void makeSecondary(QWidget* widget);
// A label holding `symbol` drawn `size` logical pixels square.
QLabel* symbolLabel(Symbol symbol, const QColor& color, int size);
// A thin horizontal line between sections.
QFrame* divider();
// A link titled `title` that opens `url` in the user's browser.
QLabel* linkLabel(const QString& title, const QString& url, TextStyle style);

// `text` as a tooltip that shows its characters as they are, even ones that look like markup:
// a tooltip is taken as rich text whenever it looks like HTML.
QString plainToolTip(const QString& text);

// `leading` and `trailing` side by side (12 apart, the free space between them) when that fits in
// `width`, else `leading` above `trailing` (8 apart), both leading-aligned. Judged once, by their
// size hints, so it suits widgets whose texts are fixed.
QWidget* firstFittingRow(QWidget* leading, QWidget* trailing, int width);

// The header's 8 × 8 dot: green while a Viewer is connected, dimmed otherwise; screen readers hear
// which.
class ConnectionDot final : public QWidget {
public:
    explicit ConnectionDot(QWidget* parent = nullptr);
    void setConnected(bool connected);
    bool isConnected() const { return connected_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool connected_ = true;
};

}  // namespace amberglade::app
