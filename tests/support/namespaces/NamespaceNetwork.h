#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// Network namespaces of a test's own, one a place, joined by veth links: what every topology of
// separate networks is built from. Each namespace is named "ag<kind><pid>-<n>-<place>", distinct for
// every network of this process and short enough for `ip`. The namespaces go, with everything in
// them, in the reverse of the order they were made in, when the object goes; nothing in the
// machine's own namespace is touched. Places are told by their index in the list the network was
// made with. Made and used on one thread.
class NamespaceNetwork {
public:
    // One veth pair: `firstEnd` with `firstAddress` (a CIDR) in place `first`, `secondEnd` with
    // `secondAddress` in place `second`; both ends up.
    struct Link {
        std::size_t first;
        const char* firstEnd;
        const char* firstAddress;
        std::size_t second;
        const char* secondEnd;
        const char* secondAddress;
    };

    // Why this machine cannot make namespaces (not root, no ip or one of `programs`, namespaces
    // refused), or none when it can. Tests skip on an answer.
    static std::optional<std::string> unavailability(const std::string& kind,
                                                     const std::vector<std::string>& programs = {});

    // Names the places; makes nothing yet.
    NamespaceNetwork(const std::string& kind, const std::vector<std::string>& places);
    ~NamespaceNetwork();
    NamespaceNetwork(const NamespaceNetwork&) = delete;
    NamespaceNetwork& operator=(const NamespaceNetwork&) = delete;

    // Makes every place's namespace, its loopback up. False with the failing command and its
    // output in `whyNot`; what was made before still goes with the object.
    bool addPlaces(std::string& whyNot);
    // Name lookups made inside `place` go to its own loopback, where they fail at once rather than
    // wait for a resolver these networks cannot reach (`ip netns exec` puts the file in place of the
    // machine's resolv.conf). False with the reason in `whyNot`.
    bool resolveOnLoopback(std::size_t place, std::string& whyNot);
    // False with the failing command and its output in `whyNot`.
    bool join(const Link& link, std::string& whyNot);

    const std::string& namespaceName(std::size_t place) const;
    // What runs a program inside `place`: put before its command line.
    std::vector<std::string> launcher(std::size_t place) const;
    // Runs `arguments` inside `place` to their end. False with the command line and its output in
    // `whyNot`.
    bool runIn(std::size_t place, const std::vector<std::string>& arguments, std::string& whyNot) const;

private:
    std::vector<std::string> names_;
    std::vector<std::string> made_;
};

}  // namespace amberglade::testing
