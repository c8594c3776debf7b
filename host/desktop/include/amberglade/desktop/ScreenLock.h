#pragma once

#include <exception>
#include <memory>
#include <string>

namespace amberglade::desktop {

struct LockError : std::exception {
    enum class Kind {
        unavailable,  // no login manager to ask (no system bus, or logind not running)
        refused,      // the login manager answered the request with an error
    };

    LockError(Kind kind, std::string detail);
    const char* what() const noexcept override { return detail_.c_str(); }

    Kind kind;

private:
    std::string detail_;
};

// Locks the user's graphical session, as a Viewer may ask for when it is done.
class ScreenLock {
public:
    virtual ~ScreenLock() = default;
    // Blocks at most a couple of seconds. Throws `LockError` when the session could not be locked.
    virtual void lock() = 0;
};

// Asks systemd-logind (LockSession for this process's session, or the user's display session) on
// the system bus; the desktop's screen locker does the locking.
std::shared_ptr<ScreenLock> makeLogindScreenLock();

}  // namespace amberglade::desktop
