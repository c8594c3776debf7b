#pragma once

#include "amberglade/away/Rendezvous.h"
#include "amberglade/away/Url.h"
#include "amberglade/core/SerialQueue.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace amberglade::away {

// Which frames go first: the line's own (registration, pings, relay requests) never wait behind the
// replies to offers.
enum class MailboxLane { control, replies };

// One WebSocket connection of the mailbox line: resolving, TCP, TLS with the peer's certificate and
// name checked ("wss"; "ws" goes without TLS), the upgrade, then text frames both ways.
//
// Lives on the owner's queue: create it, send and close there; events arrive there, never inside
// `open` or `close`. Keeps itself alive while its work is pending; after `close` it reports nothing.
class MailboxConnection : public std::enable_shared_from_this<MailboxConnection> {
public:
    // Close codes of the line: the host ends the connection itself (a close frame is sent), or the
    // connection broke (torn down without one).
    static constexpr int goingAway = 1001;
    static constexpr int abnormal = 1006;

    struct Settings {
        Url url;                               // ws or wss, host, optional port, path
        std::string certificateAuthorityFile;  // empty: the system's store
        NameLookup lookup;
        std::size_t maximumMessageSize = 0;
        std::size_t mostQueuedBytes = 0;
        Duration openingLimit{};
    };

    struct Events {
        std::function<void(const std::shared_ptr<MailboxConnection>&, std::string text)> text;
        std::function<void(const std::shared_ptr<MailboxConnection>&)> binary;
        // A receive failed: the peer closed or vanished, a frame was too large, the opening failed
        // or took longer than the limit. Nothing follows it.
        std::function<void(const std::shared_ptr<MailboxConnection>&)> failed;
    };

    static std::shared_ptr<MailboxConnection> open(SerialQueue& queue, Settings settings, Events events);
    virtual ~MailboxConnection() = default;

    // Queues one text frame; frames leave one at a time, in order within their lane, control frames
    // before replies still waiting. False, and nothing queued, when the frames the peer has not taken
    // yet would pass `mostQueuedBytes`.
    virtual bool send(std::string text, MailboxLane lane) = 0;
    // The reason of the close frame the peer sent, if one came.
    virtual std::optional<std::string> closeReason() const = 0;
    // Ends the connection: `goingAway` lets the frames already queued leave and sends a close frame,
    // waiting for the peer's; `abnormal` tears it down at once. Either way the socket is closed
    // within a few seconds, whatever the peer does. No event follows.
    virtual void close(int code) = 0;

    // Whether the owner already logged a message of this connection that it ignored.
    bool reportedIgnoredMessage = false;
};

}  // namespace amberglade::away
