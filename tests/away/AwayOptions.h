#pragma once

#include "amberglade/away/Rendezvous.h"

#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// The command-line options the test programs share for access from away:
//   --service URL        the rendezvous service (without it, no access from away)
//   --ca FILE            PEM authorities the service's certificate must chain to
//   --stun HOST:PORT     the STUN server both ends ask (port 3478 when left out)
//   --loopback-only      candidates on loopback only
//   --follow-network     the Viewer's link follows the network (the Viewer's program only)
struct AwayOptions {
    static constexpr const char* usage =
        "[--service URL [--ca FILE] [--stun HOST[:PORT]] [--loopback-only] [--follow-network]]";

    std::optional<away::Rendezvous> rendezvous;
    std::string certificateAuthorityFile;
    bool followsNetwork = false;

    // None when an option is unknown, lacks its value or does not parse, or an away option comes
    // without --service.
    static std::optional<AwayOptions> parse(const std::vector<std::string>& arguments);
};

}  // namespace amberglade::testing
