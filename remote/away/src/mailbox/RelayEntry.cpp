// Reads the relay list the rendezvous service sends and turns its choice into an address.
#include "amberglade/away/RelayEntry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace amberglade::away {
namespace {

using connectivity::RelayServer;
using connectivity::TransportAddress;

constexpr std::string_view turnScheme = "turn:";
constexpr std::string_view transportKey = "transport=";

// Digits only: a sign or a space is as wrong here as a letter, and the value must fit in 16 bits.
std::optional<std::uint16_t> portNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string asciiLowercase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// Only the first "transport=" piece counts, so a later contradicting one cannot rescue a TCP-only URL.
bool queryAllowsUDP(std::string_view query) {
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        if (piece.starts_with(transportKey)) return asciiLowercase(piece.substr(transportKey.size())) == "udp";
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return true;
}

// Host and port of "host", "host:port", "[v6]" or "[v6]:port". An unbracketed text with several colons
// is split at its last one, so that an IPv6 literal followed by a port still works.
std::optional<Rendezvous::Server> hostAndPort(std::string_view text) {
    std::string_view host;
    std::optional<std::string_view> portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
        }
    } else {
        const auto colon = text.rfind(':');
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) portText = text.substr(colon + 1);
    }
    std::uint16_t port = RelayEntry::defaultPort;
    if (portText) {
        const auto parsed = portNumber(*portText);
        if (!parsed) return std::nullopt;
        port = *parsed;
    }
    if (host.empty()) return std::nullopt;
    return Rendezvous::Server{std::string(host), port};
}

// The service is not trusted to be well formed: one member of the wrong type voids the whole list
// rather than letting a half-understood list pick a server.
std::vector<const nlohmann::json*> serverObjects(const nlohmann::json* value) {
    if (value == nullptr) return {};
    if (value->is_object()) return {value};
    if (!value->is_array()) return {};
    std::vector<const nlohmann::json*> servers;
    for (const auto& member : *value) {
        if (!member.is_object()) return {};
        servers.push_back(&member);
    }
    return servers;
}

std::vector<std::string> serverURLs(const nlohmann::json& server) {
    const auto urls = server.find("urls");
    if (urls == server.end()) return {};
    if (urls->is_string()) return {urls->get<std::string>()};
    if (!urls->is_array()) return {};
    std::vector<std::string> texts;
    for (const auto& member : *urls) {
        if (!member.is_string()) return {};
        texts.push_back(member.get<std::string>());
    }
    return texts;
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

// Takes the entry by value: the awaitable may outlive the entry it was asked of.
Awaitable<std::optional<RelayServer>> resolveCopy(RelayEntry entry, NameLookup lookup, Runtime& runtime) {
    std::optional<TransportAddress> address;
    try {
        auto waiting = resolve(entry.server, AF_UNSPEC, std::move(lookup), runtime);
        address = co_await std::move(waiting);
    } catch (...) {
        // `resolve` reports failure as nothing; anything else (a runtime shutting down) means the same
        // to the caller, who only wants to know whether there is a relay.
    }
    if (!address) co_return std::nullopt;
    co_return RelayServer{std::move(*address), std::move(entry.username), std::move(entry.password)};
}

}  // namespace

std::optional<RelayEntry> RelayEntry::parse(std::string_view url, std::string username, std::string password) {
    if (!url.starts_with(turnScheme)) return std::nullopt;
    std::string_view rest = url.substr(turnScheme.size());
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        if (!queryAllowsUDP(rest.substr(question + 1))) return std::nullopt;
        rest = rest.substr(0, question);
    }
    auto server = hostAndPort(rest);
    if (!server) return std::nullopt;
    return RelayEntry{std::move(*server), std::move(username), std::move(password)};
}

std::optional<RelayEntry> RelayEntry::first(const nlohmann::json* iceServers) {
    for (const nlohmann::json* server : serverObjects(iceServers)) {
        const auto username = stringMember(*server, "username");
        const auto credential = stringMember(*server, "credential");
        if (!username || !credential) continue;
        for (const auto& url : serverURLs(*server)) {
            if (auto entry = parse(url, *username, *credential)) return entry;
        }
    }
    return std::nullopt;
}

Awaitable<std::optional<RelayServer>> RelayEntry::resolved(NameLookup lookup, Runtime& runtime) const {
    return resolveCopy(*this, std::move(lookup), runtime);
}

Awaitable<std::optional<RelayServer>> RelayEntry::resolved() const {
    return resolveCopy(*this, systemNameLookup, Runtime::shared());
}

}  // namespace amberglade::away
