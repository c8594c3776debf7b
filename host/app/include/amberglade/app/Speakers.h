#pragma once

#include <memory>

namespace amberglade::app {

// Silences this computer's sound output while a Viewer asks for it or the curtain is down, and
// gives back exactly what it silenced. GUI thread only.
class Speakers {
public:
    virtual ~Speakers() = default;
    // The owner says whether the computer should be silent now, then calls `silence` or `restore`.
    virtual void setSilenced(bool silenced) = 0;
    virtual void silence() = 0;
    virtual void restore() = 0;
    // Gives back what an earlier run of the host left silenced.
    virtual void restoreLeftovers() = 0;
};

}  // namespace amberglade::app
