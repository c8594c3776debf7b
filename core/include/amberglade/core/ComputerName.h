#pragma once

#include <optional>
#include <string>

namespace amberglade {

// The name people gave this computer: PRETTY_HOSTNAME of /etc/machine-info (quotes removed), else
// its host name; nullopt when neither gives one. Read afresh on each call; any thread; never throws
// for a missing or unreadable file.
std::optional<std::string> computerName();

}  // namespace amberglade
