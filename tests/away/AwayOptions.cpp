/*
 * Turns the test programs' command-line arguments into options for access from away. parse walks
 * the arguments once, keeping values in locals, and builds the rendezvous at the end, when it is
 * known whether a service was named. serverNamed splits the STUN argument into host and port.
 */
#include "AwayOptions.h"

#include <charconv>

namespace amberglade::testing {
namespace {

// Splits at a single colon. Text without one, or with several as in ::1, is taken whole as the
// host, with the default port.
std::optional<away::Rendezvous::Server> serverNamed(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
        if (text.empty()) return std::nullopt;
        return away::Rendezvous::Server{text, away::Rendezvous::stunPort};
    }
    std::uint16_t port = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data() + colon + 1, end, port);
    // from_chars reports 70000 as out of range for 16 bits, and stops at the x of 3478x, which
    // leaves ptr short of end.
    if (colon == 0 || parsed.ec != std::errc{} || parsed.ptr != end || port == 0) return std::nullopt;
    return away::Rendezvous::Server{text.substr(0, colon), port};
}

}  // namespace

std::optional<AwayOptions> AwayOptions::parse(const std::vector<std::string>& arguments) {
    AwayOptions options;
    std::optional<away::Url> service;
    std::optional<away::Rendezvous::Server> stun;
    bool loopbackOnly = false;
    bool anyAwayOption = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& option = arguments[index];
        const bool hasValue = index + 1 < arguments.size();
        if (option == "--loopback-only") {
            loopbackOnly = anyAwayOption = true;
        } else if (option == "--follow-network") {
            options.followsNetwork = anyAwayOption = true;
        } else if (!hasValue) {
            // The two flags are tested before this because they may stand last; anything else that
            // stands last has no value to read.
            return std::nullopt;
        } else if (option == "--service") {
            service = away::Url::parse(arguments[++index]);
            if (!service) return std::nullopt;
        } else if (option == "--ca") {
            options.certificateAuthorityFile = arguments[++index];
            anyAwayOption = true;
        } else if (option == "--stun") {
            stun = serverNamed(arguments[++index]);
            if (!stun) return std::nullopt;
            anyAwayOption = true;
        } else {
            return std::nullopt;
        }
    }
    if (!service) {
        // No away option at all is valid and gives options without a rendezvous.
        if (anyAwayOption) return std::nullopt;
        return options;
    }
    options.rendezvous = away::Rendezvous{*service, stun, loopbackOnly};
    return options;
}

}  // namespace amberglade::testing
