#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace amberglade::away {

// What the machine's network offers at one moment.
struct NetworkPath {
    // A default route leaves through an interface that is up.
    bool satisfied = false;
    // The interfaces that are up, are not loopback and hold an address that reaches beyond their own
    // link: the one the preferred default route leaves through first, the others in the kernel's order.
    std::vector<std::string> interfaces;

    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// What the kernel says about links, addresses and routes, reduced to what a `NetworkPath` depends on.
struct NetworkFacts {
    struct Link {
        int index = 0;
        std::string name;
        bool up = false;  // administratively up and with a carrier
        bool loopback = false;
    };
    struct DefaultRoute {
        int interfaceIndex = 0;
        std::uint32_t priority = 0;  // the route's metric: the lowest wins
    };

    std::vector<Link> links;                  // in the kernel's order
    std::vector<int> addressed;               // indexes of links holding an address that reaches beyond their link
    std::vector<DefaultRoute> defaultRoutes;  // of the main table, in the kernel's order

    NetworkPath path() const;
};

}  // namespace amberglade::away
