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

// Blacks out the screens of the X server at $DISPLAY by zeroing the gamma ramps of its active CRTCs.
// Gamma acts at scan-out, after the framebuffer that captures read, so nothing needs leaving out:
// `lower` returns the empty set, the screens are black at once and `reveal` has nothing to do. Before
// any ramp changes, the ramps to put back are kept as a root-window record that the privacy guard and
// the next start apply should the host die with the curtain down. While down, ramps another program
// writes (a night light, say) are zeroed again within half a second and theirs are the ones put back.
// A CRTC without gamma stays uncovered, logged as an error. Connects on the first `lower`; never throws.
std::unique_ptr<PrivacyCurtain> makeGammaCurtain();

}  // namespace amberglade::desktop
