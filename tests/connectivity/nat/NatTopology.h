#pragma once

#include "NamespaceNetwork.h"
#include "TemporaryFolder.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace amberglade::testing {

// Two private networks, each behind its own NAT, joined through a public network, all of it network
// namespaces of the test's own:
//
//   lanA 192.0.2.2 ── 192.0.2.1 natA 198.51.100.2 ── 198.51.100.1 pub
//   pub 203.0.113.1 ── 203.0.113.2 natB 192.0.2.65 ── 192.0.2.66 lanB
//
// Each NAT masquerades what leaves through its public side and drops every connection that begins
// there (forwarded or addressed to itself), so that a peer behind it is reached only through a hole
// its own traffic punched. `pub` routes between the NATs and holds the address servers use. Only
// documentation addresses, and only inside these namespaces: nothing in the machine's own namespace
// is touched. The namespaces go, with everything in them, when the object goes.
//
// Made and used on one thread; `runInside` runs its work on a thread of its own.
class NatTopology {
public:
    enum class Place { lanA, natA, pub, natB, lanB };

    static constexpr const char* peerAAddress = "192.0.2.2";
    static constexpr const char* peerBAddress = "192.0.2.66";
    static constexpr const char* natAPublicAddress = "198.51.100.2";
    static constexpr const char* natBPublicAddress = "203.0.113.2";
    static constexpr const char* serverAddress = "198.51.100.1";

    // Why this machine cannot make the topology (not root, no ip or nft, no namespaces or NAT in
    // the kernel), or none when it can. Tests skip on an answer.
    static std::optional<std::string> unavailability();
    // The topology, or none with the failing command and its output in `whyNot`.
    static std::unique_ptr<NatTopology> make(std::string& whyNot);
    ~NatTopology();
    NatTopology(const NatTopology&) = delete;
    NatTopology& operator=(const NatTopology&) = delete;

    const std::string& namespaceName(Place place) const;
    // From now on `pub` forwards nothing between the NATs' public addresses; both still reach
    // `pub` itself, and so its servers. False with the reason in `whyNot` when the rule was refused.
    bool separateNats(std::string& whyNot);
    // `arguments` started inside `place` with their output going to `logPath`; -1 when they could
    // not be started. The process is the program itself, so its pid ends it.
    pid_t spawnInside(Place place, const std::vector<std::string>& arguments, const std::string& logPath) const;
    // Runs `work` on a thread that has entered `place`'s network, and waits for it. False when the
    // thread could not enter (then `work` does not run).
    bool runInside(Place place, const std::function<void()>& work) const;

private:
    NatTopology();
    bool build(std::string& whyNot);
    bool runIn(Place place, const std::vector<std::string>& arguments, std::string& whyNot) const;
    bool loadRules(Place place, const std::string& name, const std::string& rules, std::string& whyNot) const;

    TemporaryFolder folder_{"amberglade-nat"};
    NamespaceNetwork network_;
};

}  // namespace amberglade::testing
