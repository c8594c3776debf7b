#pragma once

#include <QObject>

#include <cstdint>

class QWidget;

namespace amberglade::app {

// Counts the application's open windows (the tray panel is not one): the first window to open
// comes to the front, as the application does when it becomes a regular one. GUI thread only.
class AppWindows final : public QObject {
    Q_OBJECT
public:
    // Follows `window`'s showing and hiding.
    void track(QWidget* window);

    void didAppear(QWidget* window);
    void didDisappear();
    std::int64_t count() const { return count_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::int64_t count_ = 0;
};

}  // namespace amberglade::app
