#pragma once

#include "ProgramUnderTest.h"

#include "amberglade/core/Bytes.h"
#include "amberglade/identity/DeviceIdentity.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// The real host program on the test's own X server, in folders of the test's own: nothing of this
// computer's user reaches it. It has no session or system bus (so it advertises itself nowhere),
// no sound server but one the test names, and its own keychain, settings, runtime, cache and
// Downloads folders. Test thread only.
class IsolatedHost {
public:
    // Makes the folders under `root`, which the test owns and removes.
    IsolatedHost(std::filesystem::path root, std::string display);

    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path configHome() const { return root_ / "config"; }
    std::filesystem::path runtime() const { return root_ / "runtime"; }
    // The temporary folder ($TMPDIR) of the programs that have no runtime folder.
    std::filesystem::path temporary() const { return root_ / "tmp"; }
    std::filesystem::path keychainRoot() const { return root_ / "keychain"; }
    std::filesystem::path downloads() const { return home() / "Downloads"; }
    std::filesystem::path settingsFile() const { return configHome() / "amberglade" / "settings.json"; }

    // The program's whole environment.
    std::vector<std::string> environment() const;
    // Pairs `viewer` under `name` with the host's identity, made now when there is none yet, as if
    // it had paired in an earlier run; returns the host's key hash for the Viewer to pin.
    Bytes pairViewer(const identity::DeviceIdentity& viewer, const std::string& name) const;
    // A start-up that takes longer than this is taken for a hung one. On a machine whose every core
    // is busy, a sanitized host takes a good part of a minute to listen.
    static constexpr std::chrono::seconds startUpLimit{120};

    // Starts the program with its output in `output`, and waits for it to listen (on any free UDP
    // port when the usual one is taken) or to end. Its port, or 0 when it never listened.
    std::uint16_t launch(const std::filesystem::path& output);

    // "PULSE_SERVER" for the program; none reaches a socket where nothing listens.
    std::optional<std::string> soundServer;
    // False: the programs have no XDG_RUNTIME_DIR, as where the session sets none, and `temporary()`
    // as their temporary folder.
    bool hasRuntimeFolder = true;
    std::unique_ptr<ProgramUnderTest> program;

private:
    std::filesystem::path root_;
    std::string display_;
};

// For conditions that run a program or read /proc to answer: asks a few times a second, not
// hundreds.
bool eventuallyAtEase(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The end of a program's output, for failure messages.
std::string lastPartOf(const std::filesystem::path& file);

}  // namespace amberglade::testing
