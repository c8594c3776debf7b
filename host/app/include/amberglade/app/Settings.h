#pragma once

#include "amberglade/core/Uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace amberglade::app {

// The user's settings: one JSON object in a file, read at creation and replaced atomically
// (temporary file, fsync, rename) on every change. Another process may change the file too (the
// privacy guard gives back the sound and clears the speakers' record), so every change is made to
// the file's values as they are then, and `reload` takes them for a decision that depends on them.
// Keys this version does not know are kept as they are. Main thread only. Nothing here throws for
// the file's sake: a file that cannot be used or written is logged (Log::connection) and the
// settings carry on in memory.
class Settings {
public:
    // $XDG_CONFIG_HOME/amberglade/settings.json (~/.config when unset, empty or relative).
    static std::filesystem::path defaultFile();

    // Reads `file`. A missing file is an empty object. A file that cannot be read or is not a JSON
    // object is moved aside (settings.json.unreadable, then .unreadable-2, …; nothing is ever
    // overwritten) and the settings start empty; if it cannot be moved either, changes are kept in
    // memory only, so that it is never replaced.
    explicit Settings(std::filesystem::path file);
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Each is absent when the key is missing or holds another type.
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
    std::optional<std::vector<std::string>> stringList(std::string_view key) const;  // an array of strings only

    // A write that fails is logged; the value still holds in memory for this run.
    void set(std::string_view key, bool value);
    void set(std::string_view key, std::string value);
    // Without it a string literal would be stored as a Bool.
    void set(std::string_view key, const char* value) { set(key, std::string(value)); }
    void set(std::string_view key, std::vector<std::string> value);
    void remove(std::string_view key);

    // Takes the file's values as they are now. A file that is missing or unusable, or values a failed
    // write kept in memory only, leave the values as they are.
    void reload();

private:
    const nlohmann::json* find(std::string_view key) const;
    void save();

    std::filesystem::path file_;
    std::unique_ptr<nlohmann::json> values_;  // always an object
    bool writable_ = true;
    // A write failed: the values in memory are newer than the file's until one succeeds.
    bool unsaved_ = false;
};

// The host's persistent identifier: the "hostID" setting when it parses as a UUID; otherwise a new
// random UUID, whose 36-character string is stored under "hostID".
Uuid persistentHostID(Settings& settings);

}  // namespace amberglade::app
