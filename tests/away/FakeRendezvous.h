#pragma once

#include "amberglade/core/Bytes.h"

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace amberglade::testing {

struct FakeRendezvousOptions {
    // The DNS name in the server certificate (beside the IP address); letters, digits, '.' and '-'.
    std::string serverName = "rendezvous.test";
    // The IPv4 address it listens on, also in the certificate.
    std::string address = "127.0.0.1";
    // Comes before the script's command line, say {"ip", "netns", "exec", name} to serve from a
    // network namespace; the launcher must exec the script.
    std::vector<std::string> launcher;
};

// The rendezvous service of a test: fake_rendezvous.py on 127.0.0.1 (or the options' address), port
// chosen by the kernel,
// with real TLS from a certificate authority made for this one object. The host's mailbox line
// connects to wss://127.0.0.1:port()/v1/macs/<macID> trusting caFile(); foreignCaFile() is a second,
// unrelated authority that signed nothing, for tests that the line refuses a server it must not trust.
//
// The script reports what happens as JSON events (see fake_rendezvous.py): "connected",
// "challenged", "registered", "ping", "message", "binary", "closed", "http", ... A reader thread keeps all of
// them in order; waitFor() hands each one out at most once. Commands go to the newest open connection
// unless they name one ("connection": n).
//
// Every member may be called from any thread. The process and its folder (keys and certificates)
// go with the object.
class FakeRendezvous {
public:
    using Options = FakeRendezvousOptions;
    static constexpr std::chrono::milliseconds defaultTimeout{15000};

    // An offer as the service hands it down a host's line: {"type": "offer", "id", "sender", "payload"}.
    static std::string offerFrame(const std::string& id, ByteView sender, ByteView payload);

    // Whether /usr/bin/python3 with aiohttp and cryptography, and openssl on PATH, are there; the
    // reason in `whyNot` when not. Tests end with HELPER_MISSING without them.
    static bool isAvailable(std::string& whyNot);
    // A running service that reported its port, or none with the reason (with the tail of the
    // script's stderr or of openssl's output) in `whyNot`.
    static std::unique_ptr<FakeRendezvous> start(std::string& whyNot, Options options = {});
    // Closes the script's stdin; SIGTERM when it has not ended within 2 s, SIGKILL 2 s after that.
    ~FakeRendezvous();
    FakeRendezvous(const FakeRendezvous&) = delete;
    FakeRendezvous& operator=(const FakeRendezvous&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& serverName() const { return serverName_; }
    // PEM files.
    const std::string& caFile() const { return caFile_; }
    const std::string& foreignCaFile() const { return foreignCaFile_; }

    // Sends `command` and waits for its answer. Returns when the script answered "done". On an
    // "error" answer, no answer within 15 s, or a script that has ended, records a test failure
    // (ADD_FAILURE, so the test goes on) and returns false. Throws nothing.
    bool command(nlohmann::json command);
    // The same without judging: the "done" or "error" event, or nullopt when none came in time.
    std::optional<nlohmann::json> tryCommand(nlohmann::json command,
                                             std::chrono::milliseconds timeout = defaultTimeout);

    // Helpers for the commands; `connection` 0 means the newest open one.
    bool send(const std::string& text, int connection = 0);
    bool sendBinary(ByteView bytes, int connection = 0);
    // A close frame with that code and reason; the host's answering close frame shows in "closed".
    bool close(const std::string& reason, int code = 1000, int connection = 0);
    // Resets the TCP connection: no close frame, no TLS close_notify.
    bool drop(int connection = 0);
    // Reads nothing more from the connection, so that what the host sends piles up.
    bool stopReading(int connection = 0);
    // Writes `raw` beneath the WebSocket, inside TLS (a broken frame, say), then falls silent: reads
    // nothing more and never answers, closes or ends TLS.
    bool breakProtocol(ByteView raw, int connection = 0);
    // Global switches, on at the start.
    bool answerPings(bool on);
    bool autoRegister(bool on);
    // The nonce of every challenge from now on (base64url, no padding); empty goes back to 32 fresh
    // random bytes per challenge.
    bool setNonce(const std::string& base64url);
    // Another challenge on the connection, with a new nonce unless one was set.
    bool challenge(int connection = 0);
    // The Viewer's next `times` requests to `endpoint` ("key" or "offers") get `status` and `body`
    // from the service itself, whatever is registered.
    bool reply(const std::string& endpoint, int status, const std::string& body = "", int times = 1);
    // Every relay request of a host's line is answered with `body` (type and id added) from now on.
    bool answerRelayRequests(const nlohmann::json& body);
    // How many of the Viewer's requests to `endpoint` were answered so far (the "http" events).
    std::size_t requests(const std::string& endpoint) const;

    // The first event named `event` not yet handed out by an earlier waitFor; nullopt when none came
    // within `timeout`, or the script ended without it. Events of other names stay available.
    std::optional<nlohmann::json> waitFor(const std::string& event, std::chrono::milliseconds timeout = defaultTimeout);
    // The first event not yet handed out for which `matches` holds. `matches` runs under the
    // object's lock: it must not call back into this object.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& matches,
                                          std::chrono::milliseconds timeout = defaultTimeout);
    // The next text frame from a host's line that is a JSON object of this "type", parsed; nullopt
    // when none came within `timeout`. Handed out like `waitFor`.
    std::optional<nlohmann::json> waitForSent(const std::string& type,
                                              std::chrono::milliseconds timeout = defaultTimeout);
    // Every event so far, in order, handed out or not.
    std::vector<nlohmann::json> events() const;
    std::size_t count(const std::string& event) const;
    // The script's stderr so far (its tail), for failure messages.
    std::string log() const;

private:
    FakeRendezvous(std::string folder, std::string serverName);
    void readEvents();
    bool simpleCommand(nlohmann::json command, int connection);

    const std::string folder_;
    const std::string serverName_;
    std::string caFile_;
    std::string foreignCaFile_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int commandsFd_ = -1;  // the script's stdin (a socket, written with MSG_NOSIGNAL)
    int eventsFd_ = -1;    // the script's stdout
    std::thread reader_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<nlohmann::json> events_;
    std::vector<bool> taken_;
    bool ended_ = false;  // the script's stdout reached its end
    std::uint64_t nextCommandID_ = 1;
    std::mutex writing_;
};

}  // namespace amberglade::testing
