#include "PrivateDummyXorg.h"

#include "ChildProcess.h"
#include "XServerProcess.h"

#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

namespace amberglade::testing {
namespace {

// Enough video memory for the dummy's largest mode; no input devices, so nothing of the machine's
// own is opened.
constexpr const char* configuration = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "AutoAddGPU" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 1920 1080
  EndSubSection
EndSection
)";

}  // namespace

std::unique_ptr<PrivateDummyXorg> PrivateDummyXorg::start(std::string& whyNot) {
    auto folder = std::make_unique<TemporaryFolder>("amberglade-xorg");
    const std::string configPath = (*folder / "xorg.conf").string();
    std::ofstream(configPath) << configuration;
    const auto server = startXServerProcess(
        {"Xorg", "-displayfd", "3", "-config", configPath, "-configdir", folder->path().string(), "-logfile",
         (*folder / "xorg.log").string(), "-novtswitch", "-sharevts", "-noreset", "-nolisten", "tcp"},
        environ, whyNot);
    if (!server) {
        whyNot = "Xorg with the dummy driver did not start: " + whyNot;
        return nullptr;
    }
    return std::unique_ptr<PrivateDummyXorg>(new PrivateDummyXorg(std::move(folder), server->display, server->pid));
}

PrivateDummyXorg::PrivateDummyXorg(std::unique_ptr<TemporaryFolder> folder, std::string display, pid_t pid)
    : folder_(std::move(folder)), display_(std::move(display)), pid_(pid) {
    const char* previous = std::getenv("DISPLAY");
    hadDisplay_ = previous != nullptr;
    if (hadDisplay_) previousDisplay_ = previous;
    ::setenv("DISPLAY", display_.c_str(), 1);
}

PrivateDummyXorg::~PrivateDummyXorg() {
    endProcess(pid_);
    if (hadDisplay_)
        ::setenv("DISPLAY", previousDisplay_.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

}  // namespace amberglade::testing
