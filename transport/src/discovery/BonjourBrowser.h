#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/transport/HostBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace amberglade::transport::discovery {

// Browses one DNS-SD service type in the default domain through the Avahi daemon, keeping a
// resolver open on every service found so that changes of its TXT record are seen too. Without a
// daemon it waits for one to appear; a daemon that goes away ends it, with its results.
// Avahi runs on a thread of its own; every report hops to `queue`, in the order it happened.
class BonjourBrowser {
public:
    struct Browsing {};
    struct Waiting {
        HostBrowser::DnsServiceError error;
    };
    struct Failed {
        HostBrowser::DnsServiceError error;
    };
    using State = std::variant<Browsing, Waiting, Failed>;
    using StateChanged = std::function<void(const State&)>;
    // The complete current result set, in the order the services were found. A service counts once
    // its TXT record has been read, or could not be.
    using ResultsChanged = std::function<void(const std::vector<HostBrowser::Result>&)>;

    BonjourBrowser(std::string type, SerialQueue& queue);
    // Stops browsing; nothing more is queued once this returns.
    ~BonjourBrowser();
    BonjourBrowser(const BonjourBrowser&) = delete;
    BonjourBrowser& operator=(const BonjourBrowser&) = delete;

    // Once.
    void start(StateChanged stateChanged, ResultsChanged resultsChanged);

private:
    struct Entry {
        BonjourBrowser* owner;
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        HostBrowser::ServiceEndpoint service;
        AvahiServiceResolver* resolver = nullptr;
        bool isSettled = false;
        std::optional<HostBrowser::TxtRecord> txtRecord;
    };

    static void onClientState(AvahiClient* client, AvahiClientState state, void* context);
    static void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                         AvahiLookupResultFlags flags, void* context);
    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                          const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                          AvahiLookupResultFlags flags, void* context);
    // The methods below run on Avahi's thread, or before it starts.
    void beginBrowsing(AvahiClient* client);
    void stopBrowsing();
    void add(AvahiIfIndex interface, AvahiProtocol protocol, HostBrowser::ServiceEndpoint service);
    void remove(AvahiIfIndex interface, AvahiProtocol protocol, const HostBrowser::ServiceEndpoint& service);
    void settle(Entry& entry, std::optional<HostBrowser::TxtRecord> txtRecord);
    void report(State state);
    void reportResults();

    const std::string type_;
    SerialQueue& queue_;
    StateChanged stateChanged_;
    ResultsChanged resultsChanged_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    // A list, so that the entries the resolvers point at stay where they are.
    std::list<Entry> entries_;
};

}  // namespace amberglade::transport::discovery
