#include "amberglade/app/Settings.h"

#include "amberglade/core/FileDescriptor.h"
#include "amberglade/core/Log.h"
#include "amberglade/desktop/UserFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace amberglade::app {
namespace {

using nlohmann::json;

constexpr mode_t settingsFolderMode = 0700;
constexpr mode_t settingsFileMode = 0600;
// Far more than any settings this host writes; a larger file is not read into memory.
constexpr off_t mostFileBytes = 4 << 20;
constexpr int mostAsideCopies = 1000;

enum class FileState { missing, usable, unusable };

struct ReadResult {
    FileState state;
    json values;
    std::string problem;
};

ReadResult unusable(std::string problem) { return {FileState::unusable, json::object(), std::move(problem)}; }

ReadResult readSettings(const std::filesystem::path& file) {
    // Non-blocking, so that a FIFO in the file's place cannot hang the start.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd && (errno == ENOENT || errno == ENOTDIR)) return {FileState::missing, json::object(), {}};
    if (!fd) return unusable(std::strerror(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return unusable(std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return unusable("not a regular file");
    if (status.st_size > mostFileBytes) return unusable("too large");

    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t count = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return unusable(std::strerror(errno));
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
        if (filled == text.size()) return unusable("too large");
    }
    text.resize(filled);
    json values = json::parse(text, nullptr, false);
    if (values.is_discarded()) return unusable("not JSON");
    if (!values.is_object()) return unusable("not a JSON object");
    return {FileState::usable, std::move(values), {}};
}

// Moves the file to the first free name of settings.json.unreadable, .unreadable-2, …; never
// replaces an earlier copy. The new name, or nullopt with errno set.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file) {
    for (int copy = 1; copy <= mostAsideCopies; ++copy) {
        std::filesystem::path aside = file;
        aside += copy == 1 ? ".unreadable" : ".unreadable-" + std::to_string(copy);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

}  // namespace

std::filesystem::path Settings::defaultFile() { return desktop::configHome() / "amberglade" / "settings.json"; }

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {
    ReadResult read = readSettings(file_);
    values_ = std::make_unique<json>(std::move(read.values));
    if (read.state != FileState::unusable) return;
    if (const auto aside = moveAside(file_)) {
        Log::connection().error("The settings file {} was unusable ({}); moved it to {} and started afresh",
                                file_.string(), read.problem, aside->string());
        return;
    }
    writable_ = false;
    Log::connection().error(
        "The settings file {} was unusable ({}) and could not be moved aside ({}); changes "
        "will not be saved",
        file_.string(), read.problem, std::strerror(errno));
}

Settings::~Settings() = default;

const json* Settings::find(std::string_view key) const {
    const auto found = values_->find(std::string(key));
    return found == values_->end() ? nullptr : &*found;
}

std::optional<bool> Settings::boolValue(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::string> Settings::stringValue(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::vector<std::string>> Settings::stringList(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& element : *value) {
        if (!element.is_string()) return std::nullopt;
        list.push_back(element.get<std::string>());
    }
    return list;
}

void Settings::set(std::string_view key, bool value) {
    reload();
    (*values_)[std::string(key)] = value;
    save();
}

void Settings::set(std::string_view key, std::string value) {
    reload();
    (*values_)[std::string(key)] = std::move(value);
    save();
}

void Settings::set(std::string_view key, std::vector<std::string> value) {
    reload();
    (*values_)[std::string(key)] = std::move(value);
    save();
}

void Settings::remove(std::string_view key) {
    reload();
    if (values_->erase(std::string(key)) > 0) save();
}

void Settings::reload() {
    if (!writable_ || unsaved_) return;
    ReadResult read = readSettings(file_);
    if (read.state == FileState::usable) *values_ = std::move(read.values);
}

void Settings::save() {
    if (!writable_) return;
    // Invalid UTF-8 in a string is written as U+FFFD rather than failing the whole file.
    const std::string text = values_->dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    try {
        desktop::createFolders(file_.parent_path(), settingsFolderMode);
        desktop::replaceFile(file_, text, settingsFileMode);
        unsaved_ = false;
    } catch (const std::system_error& error) {
        unsaved_ = true;
        Log::connection().error("Couldn't save the settings to {}: {}", file_.string(), error.code().message());
    }
}

}  // namespace amberglade::app
