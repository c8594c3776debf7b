#include "BonjourAdvertiser.h"

#include "amberglade/core/ComputerName.h"
#include "amberglade/core/Log.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

namespace amberglade::transport::discovery {
namespace {

std::string defaultServiceName() { return computerName().value_or("Amberglade Host"); }

// Why nothing announces the host, in the words of the setup checklist's Local Network row.
std::string whyNotAdvertised(int avahiError) {
    // A client that may wait for the daemon fails at once only when it cannot reach the system bus,
    // which Avahi reports as a daemon that is not running.
    if (avahiError == AVAHI_ERR_NO_DAEMON) {
        return "Can't reach the system bus (D-Bus), so nothing announces this computer on the local network";
    }
    return std::string("Nothing announces this computer on the local network: ") + avahi_strerror(avahiError);
}

// Holds the poll's lock for one scope; Avahi's own callbacks already run with it held.
class PollLock {
public:
    explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~PollLock() { avahi_threaded_poll_unlock(poll_); }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

private:
    AvahiThreadedPoll* poll_;
};

}  // namespace

BonjourAdvertiser::BonjourAdvertiser(Registration registration, SerialQueue& queue, Advertised advertised)
    : queue_(queue), advertised_(std::move(advertised)), registration_(std::move(registration)) {
    name_ = registration_.name.value_or(defaultServiceName());
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        logUnavailableOnce("Nothing announces this computer on the local network: Avahi's event loop did not start");
        return;
    }
    int error = 0;
    // The client may report its first state before this returns, so the callbacks use their own argument.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &BonjourAdvertiser::onClientState,
                               this, &error);
    if (!client_) {
        logUnavailableOnce(whyNotAdvertised(error));
        return;
    }
    avahi_threaded_poll_start(poll_);
}

BonjourAdvertiser::~BonjourAdvertiser() {
    if (!poll_) return;
    avahi_threaded_poll_stop(poll_);
    // Freeing the client frees its entry group and so withdraws the service.
    if (client_) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
}

void BonjourAdvertiser::update(Registration registration) {
    if (!client_) return;
    PollLock lock(poll_);
    // A name Avahi already replaced stays replaced while the requested one does not change.
    if (registration.name != registration_.name) name_ = registration.name.value_or(defaultServiceName());
    registration_ = std::move(registration);
    if (group_) avahi_entry_group_reset(group_);
    if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) register_(client_);
}

void BonjourAdvertiser::onClientState(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<BonjourAdvertiser*>(context);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING: self->register_(client); break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is renaming the host; it republishes once running again.
        if (self->group_) avahi_entry_group_reset(self->group_);
        break;
    case AVAHI_CLIENT_CONNECTING:
        // The daemon is gone or not yet there; a new group is made when it comes back.
        if (self->group_) {
            avahi_entry_group_free(self->group_);
            self->group_ = nullptr;
        }
        self->logUnavailableOnce(
            "The Avahi daemon is not running, so nothing announces this computer on the local network until it "
            "starts");
        break;
    case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
            // A client only waits for the daemon's first appearance; after a restart it is dead and
            // must be replaced, or the service would stay withdrawn for good.
            self->reconnect();
            break;
        }
        Log::discovery().error("Bonjour advertising failed: {}", avahi_strerror(avahi_client_errno(client)));
        break;
    }
}

void BonjourAdvertiser::reconnect() {
    // Freeing the client frees its entry group too.
    avahi_client_free(client_);
    group_ = nullptr;
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &BonjourAdvertiser::onClientState,
                               this, &error);
    if (!client_) Log::discovery().error("Bonjour advertising failed: {}", avahi_strerror(error));
}

void BonjourAdvertiser::onGroupState(AvahiEntryGroup*, AvahiEntryGroupState state, void* context) {
    auto* self = static_cast<BonjourAdvertiser*>(context);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->queue_.async([advertised = self->advertised_, name = self->name_] { advertised(name); });
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        self->takeAlternativeName();
        avahi_entry_group_reset(self->group_);
        self->register_(avahi_entry_group_get_client(self->group_));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        Log::discovery().error("Bonjour registration failed: {}",
                               avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(self->group_))));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING: break;
    }
}

void BonjourAdvertiser::register_(AvahiClient* client) {
    if (!group_) {
        group_ = avahi_entry_group_new(client, &BonjourAdvertiser::onGroupState, this);
        if (!group_) {
            Log::discovery().error("Bonjour registration failed: {}", avahi_strerror(avahi_client_errno(client)));
            return;
        }
    }
    for (;;) {
        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : registration_.txtRecord) {
            txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
        }
        const int result = avahi_entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
            registration_.type.c_str(), nullptr, nullptr, registration_.port, txt);
        avahi_string_list_free(txt);
        if (result == AVAHI_ERR_COLLISION) {
            // Another service on this machine holds the name.
            if (!takeAlternativeName()) return;
            avahi_entry_group_reset(group_);
            continue;
        }
        if (result < 0) {
            Log::discovery().error("Bonjour registration failed: {}", avahi_strerror(result));
            return;
        }
        break;
    }
    const int committed = avahi_entry_group_commit(group_);
    if (committed < 0) Log::discovery().error("Bonjour registration failed: {}", avahi_strerror(committed));
}

bool BonjourAdvertiser::takeAlternativeName() {
    char* alternative = avahi_alternative_service_name(name_.c_str());
    if (!alternative) return false;
    Log::discovery().info("Bonjour name {} is taken, trying {}", name_, alternative);
    name_ = alternative;
    avahi_free(alternative);
    return true;
}

void BonjourAdvertiser::logUnavailableOnce(const std::string& why) {
    if (loggedUnavailable_) return;
    loggedUnavailable_ = true;
    Log::discovery().log("{}", why);
}

}  // namespace amberglade::transport::discovery
