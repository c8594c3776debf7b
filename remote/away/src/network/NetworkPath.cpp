/*
 * Sums up the gathered links, addresses and default routes as one path: whether there is a way
 * out, and the names of the usable interfaces with the preferred one first.
 */
#include "amberglade/away/NetworkPath.h"

#include <algorithm>

namespace amberglade::away {

NetworkPath NetworkFacts::path() const {
    const auto linkAt = [this](int index) -> const Link* {
        const auto found =
            std::find_if(links.begin(), links.end(), [index](const Link& link) { return link.index == index; });
        return found == links.end() ? nullptr : &*found;
    };

    // Among equal metrics the kernel's first route is the one it sends through.
    const Link* preferred = nullptr;
    std::uint32_t preferredPriority = 0;
    for (const auto& route : defaultRoutes) {
        const Link* link = linkAt(route.interfaceIndex);
        // A route through a missing or downed link doesn't compete: with metric 100 on a downed
        // link and 600 on one that is up, 600 wins.
        if (link == nullptr || !link->up) continue;
        if (preferred == nullptr || route.priority < preferredPriority) {
            preferred = link;
            preferredPriority = route.priority;
        }
    }

    NetworkPath path;
    // This rests on the route alone; the names below also need an address.
    path.satisfied = preferred != nullptr;
    for (const auto& link : links) {
        const bool hasAddress = std::find(addressed.begin(), addressed.end(), link.index) != addressed.end();
        if (!link.up || link.loopback || !hasAddress) continue;
        if (&link == preferred) {
            path.interfaces.insert(path.interfaces.begin(), link.name);
        } else {
            path.interfaces.push_back(link.name);
        }
    }
    return path;
}

}  // namespace amberglade::away
