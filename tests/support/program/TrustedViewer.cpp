#include "TrustedViewer.h"

#include "FileTestSupport.h"

#include "amberglade/transport/FileTransfer.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <set>

namespace amberglade::testing {

using namespace std::chrono_literals;
using transport::MessageSession;

namespace {

constexpr auto pingInterval = 1s;

}  // namespace

TrustedViewer::TrustedViewer(const identity::DeviceIdentity& identity, const Bytes& hostKeyHash, std::uint16_t port,
                             SerialQueue& queue, bool throughProxy)
    : queue_(queue) {
    session_ =
        MessageSession::dial(transport::quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), port}, identity,
                             std::set<Bytes>{hostKeyHash}, MessageSession::defaultServiceClass, throughProxy, queue_);
    session_->start(events_->handler());
}

TrustedViewer::~TrustedViewer() {
    queue_.sync([this] {
        stopped_ = true;
        if (nextPing_) nextPing_->cancel();
        for (const auto& sender : senders_) sender->cancel();
    });
    if (isClosed()) return;
    session_->send(Goodbye{});
    session_->cancel();
    eventually([this] { return isClosed(); }, 5s);
}

bool TrustedViewer::greet(const std::string& deviceName) {
    if (!events_->waitFor<MessageSession::Ready>()) return false;
    session_->send(Hello{WireProtocol::version, deviceName});
    if (!eventually([this] { return !received<HelloAck>().empty() && !received<DisplayList>().empty(); })) return false;
    queue_.async([this] { pingNow(); });
    return true;
}

void TrustedViewer::pingNow() {
    if (stopped_) return;
    session_->send(Ping{++lastPingID_, 0});
    nextPing_ = queue_.asyncAfter(pingInterval, [this] { pingNow(); });
}

void TrustedViewer::send(const Message& message) { session_->send(message); }

bool TrustedViewer::pingAnswered(std::uint32_t id) {
    session_->send(Ping{id, 0});
    return eventually([&] {
        const auto pongs = received<Pong>();
        return std::any_of(pongs.begin(), pongs.end(), [&](const Pong& pong) { return pong.id == id; });
    });
}

bool TrustedViewer::sendFiles(std::uint32_t transferID, const std::vector<std::filesystem::path>& files) {
    const FileOffer offer = transport::fileOffer(transferID, files);
    session_->send(offer);
    if (!waitForAnswer<FileAccept>(transferID)) return false;

    std::vector<transport::FileSender::File> sent;
    for (std::size_t index = 0; index < files.size(); ++index) sent.push_back({files[index], offer.items[index].size});
    const auto report = std::make_shared<SenderReport>();
    const auto sender = transport::FileSender::make(transferID, std::move(sent), session_, {}, {}, report->onFinish());
    queue_.sync([&] { senders_.push_back(sender); });
    sender->start();
    if (!report->waitFinished() || report->finishes().front()) return false;
    return waitForAnswer<FileReceived>(transferID);
}

bool TrustedViewer::isClosed() const { return !events_->all<MessageSession::Closed>().empty(); }

}  // namespace amberglade::testing
