#pragma once

#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/transport/MessageSession.h"
#include "amberglade/transport/TransportError.h"
#include "amberglade/transport/quic/Listener.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace amberglade::transport {

namespace discovery {
class BonjourAdvertiser;
}

// The host's QUIC listener: it listens on a UDP port, advertises the host over Bonjour (Avahi)
// and turns every accepted connection into a host-side `MessageSession`. Any Viewer whose
// certificate carries a readable public key gets through the handshake; whether it is paired is
// decided after its greeting. Runs on `queue`, and so do the sessions it makes; every operation
// may be called from any thread and is carried out there.
class MessageListener : public std::enable_shared_from_this<MessageListener> {
public:
    // The Bonjour registration, in the default domain.
    struct Service {
        // None: the computer's name.
        std::optional<std::string> name;
        std::string type;
        std::map<std::string, std::string> txtRecord;
        bool operator==(const Service&) const = default;
    };

    // Listening on this port, the one actually held.
    struct Ready {
        std::uint16_t port = 0;
    };
    // Kept for owners written against waiting listeners; ours fails instead of waiting.
    struct Waiting {
        TransportError error;
    };
    // The port could not be held (a port already taken gives quic::QuicError addressInUse) or the
    // device identity cannot be presented in TLS. The listener stays failed until cancelled.
    struct Failed {
        TransportError error;
    };
    // Bonjour registered the service under this name (Avahi's alternative after a collision).
    struct Advertised {
        std::string name;
    };
    // A new incoming connection, wrapped and not yet started.
    struct Session {
        std::shared_ptr<MessageSession> session;
    };
    using Event = std::variant<Ready, Waiting, Failed, Advertised, Session>;
    using Handler = std::function<void(const Event&)>;

    // Listens on `port`, or on any free port when none or 0. Starts nothing. `serviceClass` is kept
    // for parity with the Viewer's platform and not otherwise used.
    static std::shared_ptr<MessageListener> make(std::optional<std::uint16_t> port,
                                                 const identity::DeviceIdentity& identity,
                                                 std::optional<Service> service, ServiceClass serviceClass,
                                                 SerialQueue& queue);
    ~MessageListener();
    MessageListener(const MessageListener&) = delete;
    MessageListener& operator=(const MessageListener&) = delete;

    void start(Handler handler);
    // Replaces the advertised name, type and TXT record; the new registration is reported again.
    void advertise(Service service);
    // Stops listening and advertising and reports nothing further. Sessions already reported live
    // on until their owner closes them.
    void cancel();

    SerialQueue& queue() const { return queue_; }

private:
    MessageListener(std::optional<std::uint16_t> port, const identity::DeviceIdentity& identity,
                    std::optional<Service> service, ServiceClass serviceClass, SerialQueue& queue);

    void onQueue(std::function<void()> work);
    void begin(Handler handler);
    void handleListenerEvent(const quic::Listener::Event& event);
    void startAdvertising();

    SerialQueue& queue_;
    std::unique_ptr<quic::Listener> listener_;
    // Why the listener cannot work; reported as `Failed` at start.
    std::optional<TransportError> setupFailure_;
    std::optional<Service> service_;
    std::optional<std::uint16_t> port_;
    std::unique_ptr<discovery::BonjourAdvertiser> advertiser_;
    Handler handler_;
    bool isCancelled_ = false;
};

}  // namespace amberglade::transport
