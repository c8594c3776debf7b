#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace amberglade::app {

// Blacks out this computer's screens while a Viewer works in private. GUI thread only.
class PrivacyCurtain {
public:
    virtual ~PrivacyCurtain() = default;
    // Covers every screen now attached, uncovering screens that went away; returns the windows the
    // Viewer's captures must leave out.
    virtual std::set<std::uint32_t> lower(const std::optional<std::string>& viewerName) = 0;
    // Makes the covering visible once the captures leave it out.
    virtual void reveal() = 0;
    virtual void lift() = 0;
    virtual bool isDown() const = 0;
};

// Keeps the local keyboard and mouse from reaching the desktop while the Viewer's input passes.
class LocalInputBlock {
public:
    virtual ~LocalInputBlock() = default;
    // True when the block is active, already or now; false when the desktop refused it.
    virtual bool start() = 0;
    // Safe when the block is off.
    virtual void stop() = 0;
};

// Until the desktop's own curtain and block exist: covers nothing and blocks nothing.
std::shared_ptr<PrivacyCurtain> makeAbsentCurtain();
std::shared_ptr<LocalInputBlock> makeAbsentInputBlock();

}  // namespace amberglade::app
