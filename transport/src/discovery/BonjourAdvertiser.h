#pragma once

#include "amberglade/core/SerialQueue.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace amberglade::transport::discovery {

// One DNS-SD service registered with the Avahi daemon. Without a daemon nothing fails: the
// registration waits for one to appear, and the wait is logged once. Without a system bus to reach
// the daemon through, nothing is registered for the advertiser's life, and that is logged. A name another device holds
// is replaced by Avahi's alternative ("Name #2") and reported like any registration.
// Avahi runs on a thread of its own; reports hop to `queue`.
class BonjourAdvertiser {
public:
    struct Registration {
        // None: the computer's pretty host name.
        std::optional<std::string> name;
        std::string type;
        std::map<std::string, std::string> txtRecord;
        std::uint16_t port = 0;
    };
    // On `queue`: the service is registered under this name.
    using Advertised = std::function<void(const std::string& name)>;

    BonjourAdvertiser(Registration registration, SerialQueue& queue, Advertised advertised);
    // Withdraws the service.
    ~BonjourAdvertiser();
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // Any thread: registers the new name, type and TXT record in place of the old.
    void update(Registration registration);

private:
    static void onClientState(AvahiClient* client, AvahiClientState state, void* context);
    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context);
    // The methods below run with the poll's lock held.
    void register_(AvahiClient* client);
    // Replaces a client whose daemon went away with one that waits for the daemon to return.
    void reconnect();
    bool takeAlternativeName();
    void logUnavailableOnce(const std::string& why);

    SerialQueue& queue_;
    const Advertised advertised_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    Registration registration_;
    std::string name_;
    bool loggedUnavailable_ = false;
};

}  // namespace amberglade::transport::discovery
