/*
 * Browses for hosts through a BonjourBrowser and reports them to a single handler as Ready,
 * Waiting, Failed and Hosts events. start and cancel move their work onto the queue, where begin
 * connects the browser's two callbacks to deliver. hosts reduces the raw results to one sorted
 * entry for each service name, with the TXT record decoded into optional fields. isCancelled_ and
 * handler_ decide together whether an event still goes out, and a cancelled browser cannot be
 * started again.
 */
#include "amberglade/transport/HostBrowser.h"

#include "BonjourBrowser.h"
#include "DecimalText.h"
#include "FinderNameOrder.h"

#include "amberglade/protocol/WireProtocol.h"

#include <algorithm>
#include <set>

namespace amberglade::transport {
namespace {

std::optional<std::string_view> valueOf(const HostBrowser::TxtRecord& txtRecord, std::string_view key) {
    const auto found = txtRecord.find(std::string(key));
    if (found == txtRecord.end()) return std::nullopt;
    return found->second;
}

}  // namespace

HostBrowser::Host::Host(std::string serviceName, ServiceEndpoint service, std::optional<Uuid> host,
                        std::optional<std::uint16_t> version, std::optional<std::int64_t> displays)
    : name(std::move(serviceName)),
      endpoint(std::move(service)),
      hostID(host),
      protocolVersion(version),
      displayCount(displays) {}

// The name is copied rather than moved because the same string is moved into endpoint right after,
// so name has to be initialized before endpoint.
HostBrowser::Host::Host(std::string serviceName, std::string type, std::string domain, const TxtRecord& txtRecord)
    : name(serviceName), endpoint{std::move(serviceName), std::move(type), std::move(domain)} {
    if (const auto text = valueOf(txtRecord, WireProtocol::ServiceKey::hostID)) hostID = Uuid::parse(*text);
    // Without this key protocolVersion stays empty, which isCompatible accepts.
    if (const auto text = valueOf(txtRecord, WireProtocol::ServiceKey::protocolVersion)) {
        protocolVersion = discovery::decimalValue<std::uint16_t>(*text);
    }
    if (const auto text = valueOf(txtRecord, WireProtocol::ServiceKey::displayCount)) {
        displayCount = discovery::decimalValue<std::int64_t>(*text);
    }
}

// A host that advertises no version counts as compatible; one that names a different version does
// not.
bool HostBrowser::Host::isCompatible() const { return !protocolVersion || *protocolVersion == WireProtocol::version; }

std::vector<HostBrowser::Host> HostBrowser::hosts(const std::vector<Result>& results) {
    // The same host seen on several interfaces or over IPv4 and IPv6 is one host.
    std::vector<Host> found;
    std::set<std::string> names;
    for (const auto& result : results) {
        // The first result with a name wins. A second "Studio" found on another interface is
        // dropped together with its own type, domain and TXT record.
        if (!names.insert(result.service.name).second) continue;
        found.emplace_back(result.service.name, result.service.type, result.service.domain,
                           result.txtRecord.value_or(TxtRecord{}));
    }
    // Names are distinct by now and the order is fixed even for names that collate alike, so the
    // unstable sort still gives a repeatable list.
    const discovery::FinderNameOrder order;
    std::sort(found.begin(), found.end(), [&](const Host& a, const Host& b) { return order(a.name, b.name); });
    return found;
}

bool HostBrowser::isLocalNetworkDenied(const TransportError& error) {
    const auto dnsError = error.as<DnsServiceError>();
    return dnsError && dnsError->code == DnsServiceError::Code::policyDenied;
}

// start and cancel use shared_from_this, so the object must be owned by a shared_ptr from the
// beginning.
std::shared_ptr<HostBrowser> HostBrowser::make(std::string type, SerialQueue& queue) {
    return std::shared_ptr<HostBrowser>(new HostBrowser(std::move(type), queue));
}

HostBrowser::HostBrowser(std::string type, SerialQueue& queue)
    : queue_(queue), browser_(std::make_unique<discovery::BonjourBrowser>(std::move(type), queue)) {}

HostBrowser::~HostBrowser() = default;

// Work asked for on the queue is done before this returns; from elsewhere it is posted and runs
// later.
void HostBrowser::onQueue(std::function<void()> work) {
    if (queue_.isCurrent()) {
        work();
    } else {
        queue_.async(std::move(work));
    }
}

void HostBrowser::start(Handler handler) {
    onQueue([self = shared_from_this(), handler = std::move(handler)]() mutable { self->begin(std::move(handler)); });
}

void HostBrowser::begin(Handler handler) {
    // A second start is ignored and the first handler stays.
    if (isCancelled_ || handler_) return;
    handler_ = std::move(handler);
    // Both callbacks hold the object weakly: it owns browser_, so a strong reference would form a
    // cycle.
    browser_->start(
        [weak = weak_from_this()](const discovery::BonjourBrowser::State& state) {
            const auto self = weak.lock();
            if (!self) return;
            if (std::holds_alternative<discovery::BonjourBrowser::Browsing>(state)) {
                self->deliver(Ready{});
            } else if (const auto* waiting = std::get_if<discovery::BonjourBrowser::Waiting>(&state)) {
                self->deliver(Waiting{TransportError(waiting->error)});
            } else if (const auto* failed = std::get_if<discovery::BonjourBrowser::Failed>(&state)) {
                self->deliver(Failed{TransportError(failed->error)});
            }
        },
        [weak = weak_from_this()](const std::vector<Result>& results) {
            if (const auto self = weak.lock()) self->deliver(Hosts{hosts(results)});
        });
}

void HostBrowser::deliver(const Event& event) {
    if (isCancelled_ || !handler_) return;
    handler_(event);
}

void HostBrowser::cancel() {
    onQueue([self = shared_from_this()] {
        if (self->isCancelled_) return;
        // Set before the browser goes, so deliver drops whatever a callback still brings.
        self->isCancelled_ = true;
        self->browser_.reset();
        self->handler_ = nullptr;
    });
}

}  // namespace amberglade::transport
