#include "BonjourBrowser.h"

#include "amberglade/core/Log.h"

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <algorithm>

namespace amberglade::transport::discovery {
namespace {

using DnsServiceError = HostBrowser::DnsServiceError;

DnsServiceError dnsServiceError(int avahiError) {
    auto code = DnsServiceError::Code::unknown;
    switch (avahiError) {
    case AVAHI_ERR_ACCESS_DENIED:
        // What Avahi reports when the system bus's policy keeps this user away from the daemon.
        code = DnsServiceError::Code::policyDenied;
        break;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED: code = DnsServiceError::Code::serviceNotRunning; break;
    default: break;
    }
    return DnsServiceError(code, avahi_strerror(avahiError));
}

// The first entry of a key wins, as DNS-SD asks of clients (the client's list keeps the wire's
// order); an entry without "=" has an empty value.
HostBrowser::TxtRecord dictionary(AvahiStringList* txt) {
    HostBrowser::TxtRecord record;
    for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
        if (key[0] != '\0') record.emplace(key, value ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
    }
    return record;
}

}  // namespace

BonjourBrowser::BonjourBrowser(std::string type, SerialQueue& queue) : type_(std::move(type)), queue_(queue) {}

BonjourBrowser::~BonjourBrowser() {
    if (!poll_) return;
    avahi_threaded_poll_stop(poll_);
    // Freeing the client frees the browser and every resolver.
    if (client_) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
}

void BonjourBrowser::start(StateChanged stateChanged, ResultsChanged resultsChanged) {
    stateChanged_ = std::move(stateChanged);
    resultsChanged_ = std::move(resultsChanged);
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        report(Failed{dnsServiceError(AVAHI_ERR_NO_MEMORY)});
        return;
    }
    int error = 0;
    // The client may report its first state before this returns, so the callbacks use their own argument.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &BonjourBrowser::onClientState,
                               this, &error);
    if (!client_) {
        report(Failed{dnsServiceError(error)});
        return;
    }
    avahi_threaded_poll_start(poll_);
}

void BonjourBrowser::onClientState(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<BonjourBrowser*>(context);
    switch (state) {
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_RUNNING:
    case AVAHI_CLIENT_S_COLLISION:
        // The daemon browses whatever it is doing with its own host name.
        self->beginBrowsing(client);
        break;
    case AVAHI_CLIENT_CONNECTING:
        // Only before the daemon first appears; the client connects once it does.
        self->report(
            Waiting{DnsServiceError(DnsServiceError::Code::serviceNotRunning, "The Avahi daemon is not running")});
        break;
    case AVAHI_CLIENT_FAILURE:
        // Also a daemon that went away (AVAHI_ERR_DISCONNECTED): what it found went with it.
        self->stopBrowsing();
        self->report(Failed{dnsServiceError(avahi_client_errno(client))});
        break;
    }
}

void BonjourBrowser::beginBrowsing(AvahiClient* client) {
    if (browser_) return;
    browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(), nullptr,
                                         AvahiLookupFlags(0), &BonjourBrowser::onBrowse, this);
    if (!browser_) {
        report(Failed{dnsServiceError(avahi_client_errno(client))});
        return;
    }
    report(Browsing{});
}

void BonjourBrowser::stopBrowsing() {
    const bool hadResults =
        std::any_of(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.isSettled; });
    for (auto& entry : entries_) {
        if (entry.resolver) avahi_service_resolver_free(entry.resolver);
    }
    entries_.clear();
    if (browser_) {
        avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }
    if (hadResults) reportResults();
}

void BonjourBrowser::onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                              AvahiLookupResultFlags, void* context) {
    auto* self = static_cast<BonjourBrowser*>(context);
    switch (event) {
    case AVAHI_BROWSER_NEW: self->add(interface, protocol, {name, type, domain}); break;
    case AVAHI_BROWSER_REMOVE: self->remove(interface, protocol, {name, type, domain}); break;
    case AVAHI_BROWSER_FAILURE:
        self->report(Failed{dnsServiceError(avahi_client_errno(avahi_service_browser_get_client(browser)))});
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW: break;
    }
}

void BonjourBrowser::add(AvahiIfIndex interface, AvahiProtocol protocol, HostBrowser::ServiceEndpoint service) {
    for (const auto& entry : entries_) {
        if (entry.interface == interface && entry.protocol == protocol && entry.service == service) return;
    }
    Entry& entry = entries_.emplace_back(Entry{this, interface, protocol, std::move(service)});
    // Only the TXT record is wanted: a Viewer resolves the address when it dials. The resolver stays
    // open and reports the record again whenever it changes.
    entry.resolver =
        avahi_service_resolver_new(avahi_service_browser_get_client(browser_), interface, protocol,
                                   entry.service.name.c_str(), entry.service.type.c_str(), entry.service.domain.c_str(),
                                   protocol, AVAHI_LOOKUP_NO_ADDRESS, &BonjourBrowser::onResolve, &entry);
    if (!entry.resolver) {
        Log::discovery().error("Cannot read the TXT record of {}: {}", entry.service.name,
                               avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser_))));
        settle(entry, std::nullopt);
    }
}

void BonjourBrowser::remove(AvahiIfIndex interface, AvahiProtocol protocol,
                            const HostBrowser::ServiceEndpoint& service) {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.interface == interface && entry.protocol == protocol && entry.service == service;
    });
    if (found == entries_.end()) return;
    if (found->resolver) avahi_service_resolver_free(found->resolver);
    const bool wasReported = found->isSettled;
    entries_.erase(found);
    if (wasReported) reportResults();
}

void BonjourBrowser::onResolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                               const char*, const char*, const char*, const char*, const AvahiAddress*, uint16_t,
                               AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
    auto& entry = *static_cast<Entry*>(context);
    if (event == AVAHI_RESOLVER_FOUND) {
        entry.owner->settle(entry, dictionary(txt));
        return;
    }
    Log::discovery().info("Cannot read the TXT record of {}: {}", entry.service.name,
                          avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(resolver))));
    avahi_service_resolver_free(resolver);
    entry.resolver = nullptr;
    // A service whose record cannot be read still counts, without one; a record read before stays.
    if (!entry.isSettled) entry.owner->settle(entry, std::nullopt);
}

void BonjourBrowser::settle(Entry& entry, std::optional<HostBrowser::TxtRecord> txtRecord) {
    // The daemon repeats an unchanged record whenever it is announced again.
    if (entry.isSettled && entry.txtRecord == txtRecord) return;
    entry.isSettled = true;
    entry.txtRecord = std::move(txtRecord);
    reportResults();
}

void BonjourBrowser::report(State state) {
    queue_.async([handler = stateChanged_, state = std::move(state)] { handler(state); });
}

void BonjourBrowser::reportResults() {
    std::vector<HostBrowser::Result> results;
    for (const auto& entry : entries_) {
        if (entry.isSettled) results.push_back({entry.service, entry.interface, entry.txtRecord});
    }
    queue_.async([handler = resultsChanged_, results = std::move(results)] { handler(results); });
}

}  // namespace amberglade::transport::discovery
