#pragma once

#include <memory>
#include <string>

namespace amberglade::desktop {

// Keeps the display on while a Viewer watches: counts as user activity and holds off the screen
// saver and idle blanking until released. Used on one queue at a time.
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
    DisplayPower(const DisplayPower&) = delete;
    DisplayPower& operator=(const DisplayPower&) = delete;

    // Declares user activity every time, and takes the hold once.
    void keepDisplayAwake();
    void release() { assertion_.reset(); }

    bool holdsAssertion() const { return assertion_ != nullptr; }
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
    std::shared_ptr<Platform> platform_;
    std::unique_ptr<Assertion> assertion_;
};

// Suspends the X screen saver through a connection of the hold's own (the server ends the
// suspension when that connection closes, even if this process dies) and, where logind answers on
// the system bus, takes an idle inhibitor. User activity resets the X screen saver.
std::shared_ptr<DisplayPower::Platform> makeSystemDisplayPower();

}  // namespace amberglade::desktop
