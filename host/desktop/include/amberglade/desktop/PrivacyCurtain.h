#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace amberglade::desktop {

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

// Until the desktop's own curtain exists: covers nothing.
std::unique_ptr<PrivacyCurtain> makeAbsentCurtain();

}  // namespace amberglade::desktop
