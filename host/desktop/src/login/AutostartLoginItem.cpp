#include "amberglade/desktop/LoginItem.h"

#include "AutostartEntry.h"
#include "amberglade/desktop/UserFiles.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace amberglade::desktop {
namespace {

constexpr const char* entryName = "amberglade-host.desktop";
constexpr mode_t entryMode = 0644;
constexpr mode_t configFolderMode = 0700;

std::filesystem::path entryFile() { return configHome() / "autostart" / entryName; }

class AutostartLoginItem final : public LoginItem {
public:
    explicit AutostartLoginItem(std::filesystem::path program) : program_(std::move(program)) {}

    Status status() const override {
        std::ifstream file(entryFile());
        if (!file) return Status::notRegistered;
        std::ostringstream text;
        text << file.rdbuf();
        const auto settings = readAutostartSettings(text.str());
        const bool ours = settings.exec.has_value() && settings.exec == autostartExec(program_);
        return ours && !settings.switchedOff ? Status::enabled : Status::notRegistered;
    }

    void setEnabled(bool enabled) override {
        const auto file = entryFile();
        if (!enabled) {
            if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw LoginItemError(std::strerror(errno));
            return;
        }
        const auto exec = autostartExec(program_);
        if (!exec) {
            throw LoginItemError(
                fmt::format("The program's location cannot be written in an autostart entry: {}", program_.string()));
        }
        try {
            createFolders(file.parent_path(), configFolderMode);
            replaceFile(file, autostartEntry(*exec), entryMode);
        } catch (const std::system_error& error) {
            throw LoginItemError(error.code().message());
        }
    }

private:
    std::filesystem::path program_;
};

}  // namespace

std::unique_ptr<LoginItem> makeAutostartLoginItem(std::filesystem::path program) {
    return std::make_unique<AutostartLoginItem>(std::move(program));
}

}  // namespace amberglade::desktop
