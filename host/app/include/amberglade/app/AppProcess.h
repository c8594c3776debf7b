#pragma once

namespace amberglade::app {

// The application's own process. GUI thread only.
class AppProcess {
public:
    virtual ~AppProcess() = default;
    // Starts a new process of the host, which takes over once this one is gone. Throws an
    // exception that describes why when it cannot start.
    virtual void relaunch() = 0;
    // Ends the application's event loop; the process ends after it.
    virtual void terminate() = 0;
};

}  // namespace amberglade::app
