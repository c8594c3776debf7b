#include "IsolatedHost.h"

#include "BoundUdpPorts.h"
#include "Eventually.h"

#include "amberglade/identity/IdentityStore.h"
#include "amberglade/identity/TrustStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace amberglade::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view hostIdentityService = "com.brel.amberglade.host.identity";
constexpr std::string_view hostTrustService = "com.brel.amberglade.host.trust";

}  // namespace

IsolatedHost::IsolatedHost(fs::path root, std::string display) : root_(std::move(root)), display_(std::move(display)) {
    for (const auto& made : {home(), downloads(), root_ / "data", root_ / "cache", configHome(), temporary()}) {
        fs::create_directories(made);
    }
    // The runtime folder must be closed to others, or the host keeps neither its lock nor its boards there.
    fs::create_directory(runtime());
    ::chmod(runtime().c_str(), 0700);
    // Where desktops name the Downloads folder.
    std::ofstream(configHome() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
}

std::vector<std::string> IsolatedHost::environment() const {
    const char* path = std::getenv("PATH");
    const std::string whereProgramsMeet =
        hasRuntimeFolder ? "XDG_RUNTIME_DIR=" + runtime().string() : "TMPDIR=" + temporary().string();
    return {
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "DISPLAY=" + display_,
        "QT_QPA_PLATFORM=xcb",
        "LANG=C.UTF-8",
        "HOME=" + home().string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CONFIG_HOME=" + configHome().string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        whereProgramsMeet,
        "AMBERGLADE_KEYCHAIN_DIR=" + keychainRoot().string(),
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-session-bus").string(),
        "PULSE_SERVER=" + soundServer.value_or("unix:" + (root_ / "no-sound-server").string()),
        // The programs end with _Exit or from Qt's loop by design, leaving their objects to the process's end.
        "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1",
    };
}

Bytes IsolatedHost::pairViewer(const identity::DeviceIdentity& viewer, const std::string& name) const {
    const identity::Keychain keychain(keychainRoot());
    auto hostKeyHash =
        identity::IdentityStore::loadOrCreate(hostIdentityService, "Amberglade Host", keychain).publicKeyHash();
    identity::TrustStore(identity::TrustStore::Storage::keychain(std::string(hostTrustService), keychain))
        .add({viewer.publicKeyHash(), name, std::nullopt, identity::Date::now()});
    return hostKeyHash;
}

std::uint16_t IsolatedHost::launch(const fs::path& output) {
    program =
        std::make_unique<ProgramUnderTest>(AMBERGLADE_HOST_PROGRAM, std::vector<std::string>{}, environment(), output);
    if (program->pid() <= 0) return 0;
    std::uint16_t port = 0;
    eventuallyAtEase(
        [&] {
            const auto ports = wildcardUdpPortsOf(program->pid());
            if (!ports.empty()) port = ports.front();
            return port != 0 || !program->isRunning();
        },
        startUpLimit);
    return port;
}

bool eventuallyAtEase(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            if (condition()) return true;
            std::this_thread::sleep_for(100ms);
            return false;
        },
        timeout);
}

std::string lastPartOf(const fs::path& file) {
    constexpr std::streamoff mostShown = 16'384;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return "(no output)";
    const std::streamoff size = in.tellg();
    in.seekg(std::max<std::streamoff>(0, size - mostShown));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace amberglade::testing
