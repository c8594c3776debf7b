#pragma once

#include "amberglade/core/BlockingWorker.h"

#include <memory>
#include <string>

namespace amberglade::desktop {

// Keeps the display on while a Viewer watches: counts as user activity and holds off the screen
// saver and idle blanking until released. Used on one queue at a time. Taking the hold asks the X
// server and logind, which may take long, so the platform is asked on a worker of the object's
// own, in the order of the calls, and the caller never waits for it.
class DisplayPower final {
public:
    // Something held that keeps the display from sleeping; letting it go ends the hold.
    class Assertion {
    public:
        virtual ~Assertion() = default;
    };

    // The computer's side: the X screen saver and logind on the host, a recorder in tests.
    class Platform {
    public:
        virtual ~Platform() = default;
        // Starts the idle time over, waking a blanked screen.
        virtual void declareUserActivity(const std::string& reason) = 0;
        // Nothing when no hold could be taken.
        virtual std::unique_ptr<Assertion> preventDisplaySleep(const std::string& reason) = 0;
    };

    DisplayPower(std::string reason, std::shared_ptr<Platform> platform);
    // Releases the hold.
    ~DisplayPower();
    DisplayPower(const DisplayPower&) = delete;
    DisplayPower& operator=(const DisplayPower&) = delete;

    // Declares user activity every time, and takes the hold once.
    void keepDisplayAwake();
    void release();

    const std::string& reason() const { return reason_; }

private:
    struct Hold;

    // Logs instead of throwing when the worker gets no thread: the display then may sleep.
    void post(std::function<void()> job);

    std::string reason_;
    std::shared_ptr<Platform> platform_;
    // Touched on `worker_` only.
    std::shared_ptr<Hold> hold_;
    BlockingWorker worker_;
};

// Suspends the X screen saver through a connection of the hold's own (the server ends the
// suspension when that connection closes, even if this process dies) and, where logind answers on
// the system bus, takes an idle inhibitor. User activity resets the X screen saver.
std::shared_ptr<DisplayPower::Platform> makeSystemDisplayPower();

}  // namespace amberglade::desktop
