#pragma once

#include "MessagingTestSupport.h"

#include "amberglade/core/Bytes.h"
#include "amberglade/core/SerialQueue.h"
#include "amberglade/identity/DeviceIdentity.h"
#include "amberglade/protocol/Message.h"
#include "amberglade/transport/FileSender.h"
#include "amberglade/transport/MessageSession.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace amberglade::testing {

// A Viewer the host already trusts, played by the test against a host on this computer. Once
// greeted it pings every second, so the host, which drops a trusted Viewer that stays silent for
// a few seconds, keeps it however long the test takes between its steps. Used from the test's
// thread; its session and pings run on `queue`, which must outlive it.
class TrustedViewer {
public:
    // Dials 127.0.0.1:`port` presenting `identity`, accepting only a host whose key hash is
    // `hostKeyHash`; `throughProxy` when the port is a link's to a host from away.
    TrustedViewer(const identity::DeviceIdentity& identity, const Bytes& hostKeyHash, std::uint16_t port,
                  SerialQueue& queue, bool throughProxy = false);
    // Stops pinging and sending, then says goodbye and closes, waiting at most five seconds for the
    // close to finish, so a host that is gone costs no longer.
    ~TrustedViewer();
    TrustedViewer(const TrustedViewer&) = delete;
    TrustedViewer& operator=(const TrustedViewer&) = delete;

    // Says hello as `deviceName` and waits until the host treats it as paired: it answers the hello
    // and lists its displays without being asked to pair. Then starts pinging. False on a timeout.
    bool greet(const std::string& deviceName);

    void send(const Message& message);
    // Sends a ping with this id and waits for the host's pong to it. The keep-alive pings count up
    // from 1, so an id far above them is the test's own.
    bool pingAnswered(std::uint32_t id);
    // Offers the files as transfer `transferID`, sends them once the host accepts, and waits for the
    // host to report them saved. False when any step fails or times out.
    bool sendFiles(std::uint32_t transferID, const std::vector<std::filesystem::path>& files);

    bool isClosed() const;
    // The messages of one kind the host sent, in order.
    template <class Kind>
    std::vector<Kind> received() const {
        std::vector<Kind> found;
        for (const auto& message : messagesOf(*events_)) {
            if (const auto* match = std::get_if<Kind>(&message)) found.push_back(*match);
        }
        return found;
    }

private:
    // Waits for the host's message of this kind about the transfer.
    template <class Answer>
    bool waitForAnswer(std::uint32_t transferID) const {
        return eventually([&] {
            const auto answers = received<Answer>();
            return std::any_of(answers.begin(), answers.end(),
                               [&](const Answer& answer) { return answer.transferID == transferID; });
        });
    }
    // On `queue_`.
    void pingNow();

    SerialQueue& queue_;
    std::shared_ptr<SessionEvents> events_ = std::make_shared<SessionEvents>();
    std::shared_ptr<transport::MessageSession> session_;
    // Touched on `queue_` only.
    bool stopped_ = false;
    std::uint32_t lastPingID_ = 0;
    std::shared_ptr<WorkItem> nextPing_;
    std::vector<std::shared_ptr<transport::FileSender>> senders_;
};

}  // namespace amberglade::testing
