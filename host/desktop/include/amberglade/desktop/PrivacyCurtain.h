#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace amberglade::desktop {

// A screen the curtain could not black out, and why, in words the status window can show.
struct UncoveredScreen {
    // The screen's output name as the X server knows it ("DP-1"); empty when the screens could not
    // even be listed, and so none of them is covered.
    std::string name;
    // A clause such as "the X server offers no gamma ramps for it".
    std::string reason;
    bool operator==(const UncoveredScreen&) const = default;
};

// Blacks out this computer's screens while a Viewer works in private. GUI thread only.
class PrivacyCurtain {
public:
    virtual ~PrivacyCurtain() = default;
    // Covers every screen now attached, uncovering screens that went away; returns the windows the
    // Viewer's captures must leave out.
    virtual std::set<std::uint32_t> lower(const std::optional<std::string>& viewerName) = 0;
    // Makes the covering visible once the captures leave it out.
    virtual void reveal() = 0;
    // Uncovers every screen. A screen that cannot be uncovered now is tried again at the next
    // `lift` or `lower`, and stays owed until then.
    virtual void lift() = 0;
    // Whether some screen is covered for the Viewer.
    virtual bool isDown() const = 0;
    // The screens the last `lower` left visible; empty after a `lift`.
    virtual std::vector<UncoveredScreen> uncoveredScreens() const = 0;
};

// Blacks out the screens of the X server at $DISPLAY by zeroing the gamma ramps of its active CRTCs.
// Gamma acts at scan-out, after the framebuffer that captures read, so nothing needs leaving out:
// `lower` returns the empty set, the screens are black at once and `reveal` has nothing to do. Before
// any ramp changes, the ramps to put back are kept as a root-window record that the privacy guard and
// the next start apply should the host die with the curtain down. While down, ramps another program
// writes (a night light, say) are zeroed again within half a second and theirs are the ones put back.
// A CRTC without usable gamma (none, or ramps that read black already, as Xvfb's and Xvnc's do), or
// one the X server refuses to change, stays uncovered, logged as an error with its output's name and
// listed by `uncoveredScreens`; black ramps are never the ones put back. Ramps the X server refuses
// to take back at a lift stay in the record and are tried again. Connects on the first `lower`;
// never throws.
std::unique_ptr<PrivacyCurtain> makeGammaCurtain();

}  // namespace amberglade::desktop
