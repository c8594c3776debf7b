#include "NamespaceNetwork.h"

#include "Command.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

namespace amberglade::testing {
namespace {

std::string namePrefix(const std::string& kind) {
    static std::atomic<int> made{0};
    return "ag" + kind + std::to_string(::getpid()) + "-" + std::to_string(made++) + "-";
}

std::filesystem::path settingsFolder(const std::string& name) { return std::filesystem::path("/etc/netns") / name; }

}  // namespace

std::optional<std::string> NamespaceNetwork::unavailability(const std::string& kind,
                                                            const std::vector<std::string>& programs) {
    if (::geteuid() != 0) return "network namespaces need root";
    std::vector<std::string> needed{"ip"};
    needed.insert(needed.end(), programs.begin(), programs.end());
    for (const std::string& program : needed) {
        if (!runCommand({"sh", "-c", "command -v " + program}).succeeded) return program + " is not installed";
    }
    NamespaceNetwork probe(kind, {"probe"});
    std::string whyNot;
    if (!probe.addPlaces(whyNot)) return "network namespaces cannot be made here";
    return std::nullopt;
}

NamespaceNetwork::NamespaceNetwork(const std::string& kind, const std::vector<std::string>& places) {
    const std::string prefix = namePrefix(kind);
    for (const std::string& place : places) names_.push_back(prefix + place);
}

NamespaceNetwork::~NamespaceNetwork() {
    std::for_each(made_.rbegin(), made_.rend(), [](const std::string& name) {
        runCommand({"ip", "netns", "del", name});
        std::error_code ignored;
        std::filesystem::remove_all(settingsFolder(name), ignored);
    });
}

bool NamespaceNetwork::addPlaces(std::string& whyNot) {
    for (std::size_t place = 0; place < names_.size(); ++place) {
        if (!runCommand({"ip", "netns", "add", names_[place]}, whyNot)) return false;
        made_.push_back(names_[place]);
        if (!runIn(place, {"ip", "link", "set", "lo", "up"}, whyNot)) return false;
    }
    return true;
}

bool NamespaceNetwork::resolveOnLoopback(std::size_t place, std::string& whyNot) {
    const auto settings = settingsFolder(namespaceName(place));
    std::error_code error;
    std::filesystem::create_directories(settings, error);
    std::ofstream(settings / "resolv.conf") << "nameserver 127.0.0.1\n";
    if (error || !std::filesystem::exists(settings / "resolv.conf")) {
        whyNot = "could not write " + (settings / "resolv.conf").string();
        return false;
    }
    return true;
}

bool NamespaceNetwork::join(const Link& link, std::string& whyNot) {
    return runIn(link.first,
                 {"ip", "link", "add", link.firstEnd, "type", "veth", "peer", "name", link.secondEnd, "netns",
                  namespaceName(link.second)},
                 whyNot) &&
           runIn(link.first, {"ip", "addr", "add", link.firstAddress, "dev", link.firstEnd}, whyNot) &&
           runIn(link.second, {"ip", "addr", "add", link.secondAddress, "dev", link.secondEnd}, whyNot) &&
           runIn(link.first, {"ip", "link", "set", link.firstEnd, "up"}, whyNot) &&
           runIn(link.second, {"ip", "link", "set", link.secondEnd, "up"}, whyNot);
}

const std::string& NamespaceNetwork::namespaceName(std::size_t place) const { return names_.at(place); }

std::vector<std::string> NamespaceNetwork::launcher(std::size_t place) const {
    return {"ip", "netns", "exec", namespaceName(place)};
}

bool NamespaceNetwork::runIn(std::size_t place, const std::vector<std::string>& arguments, std::string& whyNot) const {
    std::vector<std::string> command = launcher(place);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runCommand(command, whyNot);
}

}  // namespace amberglade::testing
