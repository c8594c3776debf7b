#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/core/Uuid.h"
#include "amberglade/transport/TransportError.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace amberglade::transport {

namespace discovery {
class BonjourBrowser;
}

// The Viewer's discovery of hosts on the local network: browses one DNS-SD service type through
// the Avahi daemon and, whenever the results change, reports the whole current list of hosts, one
// per service name, in the order Finder would list the names. Runs on `queue`, where every event
// is delivered; `start` and `cancel` may be called from any thread and are carried out there.
class HostBrowser : public std::enable_shared_from_this<HostBrowser> {
public:
    using TxtRecord = std::map<std::string, std::string>;

    // A browse failure with the DNS service discovery code it corresponds to.
    struct DnsServiceError : std::exception {
        enum class Code : std::int32_t {
            unknown = -65537,
            serviceNotRunning = -65563,  // no Avahi daemon (yet)
            policyDenied = -65570,       // the system bus refuses this user access to Avahi
        };
        DnsServiceError(Code failure, std::string reason) : code(failure), detail(std::move(reason)) {}
        const char* what() const noexcept override { return detail.c_str(); }
        Code code;
        std::string detail;
    };

    // A DNS-SD service instance, not bound to any interface: what a Viewer resolves to dial a host.
    struct ServiceEndpoint {
        std::string name;
        std::string type;
        std::string domain;
        bool operator==(const ServiceEndpoint&) const = default;
    };

    // One discovered host, identified by its service name.
    struct Host {
        Host(std::string name, ServiceEndpoint endpoint, std::optional<Uuid> hostID,
             std::optional<std::uint16_t> protocolVersion, std::optional<std::int64_t> displayCount);
        // From a service and its TXT record; a value that cannot be read leaves its field absent.
        Host(std::string name, std::string type, std::string domain, const TxtRecord& txtRecord);

        const std::string& id() const { return name; }
        // True unless the host announces a protocol version other than ours.
        bool isCompatible() const;

        bool operator==(const Host&) const = default;

        std::string name;
        ServiceEndpoint endpoint;
        std::optional<Uuid> hostID;
        std::optional<std::uint16_t> protocolVersion;
        std::optional<std::int64_t> displayCount;
    };

    // One browse result: a service seen on one interface and protocol, with its TXT record, or
    // none when it could not be read.
    struct Result {
        ServiceEndpoint service;
        int interfaceIndex = 0;
        std::optional<TxtRecord> txtRecord;
        bool operator==(const Result&) const = default;
    };

    // After every change of the results: the complete current list, sorted.
    struct Hosts {
        std::vector<Host> hosts;
    };
    // Browsing waits, for example for the Avahi daemon.
    struct Waiting {
        TransportError error;
    };
    // Browsing has failed and stays failed.
    struct Failed {
        TransportError error;
    };
    // Browsing has begun.
    struct Ready {};
    using Event = std::variant<Hosts, Waiting, Failed, Ready>;
    using Handler = std::function<void(const Event&)>;

    // Browses for `type` (a Viewer passes WireProtocol::serviceType) in the default domain.
    // Starts nothing.
    static std::shared_ptr<HostBrowser> make(std::string type, SerialQueue& queue);
    ~HostBrowser();
    HostBrowser(const HostBrowser&) = delete;
    HostBrowser& operator=(const HostBrowser&) = delete;

    // Starts browsing; the handler is kept until `cancel`.
    void start(Handler handler);
    // Stops browsing; no event follows.
    void cancel();

    SerialQueue& queue() const { return queue_; }

    // One host per service name, the first result met for a name winning, sorted by name.
    static std::vector<Host> hosts(const std::vector<Result>& results);
    // Whether `error` says the user may not browse the local network.
    static bool isLocalNetworkDenied(const TransportError& error);

private:
    HostBrowser(std::string type, SerialQueue& queue);

    void onQueue(std::function<void()> work);
    void begin(Handler handler);
    void deliver(const Event& event);

    SerialQueue& queue_;
    std::unique_ptr<discovery::BonjourBrowser> browser_;
    Handler handler_;
    bool isCancelled_ = false;
};

}  // namespace amberglade::transport
