#include "BoundUdpPorts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace amberglade::testing {
namespace {

// The inodes of the sockets among the process's descriptors, which read as "socket:[inode]".
std::set<std::string> socketInodesOf(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator entry(descriptors, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry->path(), unreadable).string();
        constexpr std::string_view prefix = "socket:[";
        if (unreadable || !target.starts_with(prefix) || !target.ends_with(']')) continue;
        inodes.insert(target.substr(prefix.size(), target.size() - prefix.size() - 1));
    }
    return inodes;
}

// A table line: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...",
// the local address in hex ("00000000:BACC", or 32 hex digits for IPv6) before the port.
void addWildcardPorts(const std::filesystem::path& table, const std::set<std::string>& inodes,
                      std::vector<std::uint16_t>& ports) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!fields) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos || !inodes.contains(inode)) continue;
        const std::string address = local.substr(0, colon);
        if (address.find_first_not_of('0') != std::string::npos) continue;
        ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
}

}  // namespace

std::vector<std::uint16_t> wildcardUdpPortsOf(pid_t pid) {
    const auto inodes = socketInodesOf(pid);
    std::vector<std::uint16_t> ports;
    if (inodes.empty()) return ports;
    addWildcardPorts("/proc/net/udp6", inodes, ports);
    addWildcardPorts("/proc/net/udp", inodes, ports);
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

}  // namespace amberglade::testing
