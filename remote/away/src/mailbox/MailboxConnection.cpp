#include "mailbox/MailboxConnection.h"

#include "service/ServiceTls.h"

#include "amberglade/core/Async.h"
#include "amberglade/core/Log.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <stdexcept>
#include <type_traits>

namespace amberglade::away {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// How long a close may wait (for the frames before it to leave, for the peer's close frame) before
// the socket is closed anyway.
constexpr auto closingLimit = std::chrono::seconds(5);

// The service's stream, ended without waiting for the peer: when the WebSocket closes, or fails on
// a frame that breaks the protocol, the socket is closed at once instead of waiting for the peer's
// TLS close_notify or end of stream, which a service that went silent never sends.
template <class Base>
class PromptTeardown : public Base {
public:
    using Base::Base;
};

template <class Base>
void teardown(beast::role_type, PromptTeardown<Base>& stream, boost::system::error_code& error) {
    beast::get_lowest_layer(stream).socket().close(error);
}

template <class Base, class Handler>
void async_teardown(beast::role_type, PromptTeardown<Base>& stream, Handler&& handler) {
    boost::system::error_code error;
    beast::get_lowest_layer(stream).socket().close(error);
    asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error));
}

class OpeningFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The Host header: an IPv6 literal in brackets, the port only when the URL names one.
std::string hostHeader(const Url& url) {
    std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    if (url.port) host += ":" + std::to_string(*url.port);
    return host;
}

template <bool Secure>
class WebSocketConnection final : public MailboxConnection {
    using Stream = PromptTeardown<std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>>;

public:
    WebSocketConnection(SerialQueue& queue, Settings settings, Events events)
        : queue_(SerialQueue::sharing(queue)),
          settings_(std::move(settings)),
          events_(std::move(events)),
          tls_(asio::ssl::context::tls_client) {
        ServiceTls::requireVerifiedPeer(tls_);
        if constexpr (Secure) {
            stream_.emplace(queue_.executor(), tls_);
        } else {
            stream_.emplace(queue_.executor());
        }
    }

    void begin() {
        openingTimer_ = queue_.asyncAfter(settings_.openingLimit, [weak = weak_from_this()] {
            const auto self = std::static_pointer_cast<WebSocketConnection>(weak.lock());
            if (self && !self->opened_) self->fail("it took too long to open");
        });
        auto self = std::static_pointer_cast<WebSocketConnection>(shared_from_this());
        spawnDetached(queue_.executor(), run(std::move(self)), "the rendezvous connection");
    }

    bool send(std::string text, MailboxLane lane) override {
        if (closed_ || closing_) return true;
        if (queuedBytes_ + text.size() > settings_.mostQueuedBytes) return false;
        queuedBytes_ += text.size();
        (lane == MailboxLane::control ? control_ : replies_).push_back(std::move(text));
        if (opened_ && !writing_) writeNext();
        return true;
    }

    std::optional<std::string> closeReason() const override {
        const auto& reason = stream_->reason();
        if (reason.code == websocket::close_code::none && reason.reason.empty()) return std::nullopt;
        return std::string(reason.reason.data(), reason.reason.size());
    }

    void close(int code) override {
        if (closed_ || closing_) return;
        if (openingTimer_) openingTimer_->cancel();
        if (code != goingAway || !opened_) {
            closed_ = true;
            tearDown();
            return;
        }
        // Whatever the peer does, and whatever a read that is failing holds meanwhile, the socket is
        // closed by this deadline, so that a dead connection frees what it holds.
        closing_ = true;
        closingDeadline_ = queue_.asyncAfter(closingLimit, [weak = weak_from_this()] {
            const auto self = std::static_pointer_cast<WebSocketConnection>(weak.lock());
            if (!self) return;
            self->closed_ = true;
            self->tearDown();
        });
        if (!writing_) sendCloseFrame();
    }

private:
    Awaitable<> run(std::shared_ptr<WebSocketConnection> self) {
        try {
            co_await openStream();
            if (closed_) co_return;
            opened_ = true;
            openingTimer_->cancel();
            // Bounds Beast's own close handshake when a frame breaks the protocol.
            stream_->set_option(websocket::stream_base::timeout{closingLimit, websocket::stream_base::none(), false});
            writeNext();
            co_await readFrames(self);
        } catch (const std::exception& error) {
            fail(error.what());
        }
    }

    Awaitable<> openStream() {
        const Url& url = settings_.url;
        const std::uint16_t port = url.port.value_or(Secure ? 443 : 80);
        auto resolving = resolve(Rendezvous::Server{url.host, port}, AF_UNSPEC, settings_.lookup, queue_.runtime());
        const auto address = co_await std::move(resolving);
        if (!address) throw OpeningFailed("the service's name didn't resolve");
        if (closed_) co_return;
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address->ipText()), address->port);
        co_await beast::get_lowest_layer(*stream_).async_connect(endpoint, asio::use_awaitable);
        if constexpr (Secure) {
            // The first reading of the authorities reads files: on a blocking thread.
            auto reading = offload(queue_.runtime(), [file = settings_.certificateAuthorityFile] {
                return ServiceTls::authorities(file);
            });
            X509_STORE* authorities = co_await std::move(reading);
            if (closed_) co_return;
            ServiceTls::trust(tls_, authorities);
            auto& tls = stream_->next_layer();
            ServiceTls::expectHost(tls, url.host);
            co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        }
        stream_->read_message_max(settings_.maximumMessageSize);
        // Named first: a temporary string inside the co_await would be destroyed twice by g++ 12.
        const std::string host = hostHeader(url);
        const std::string target = url.path.empty() ? "/" : url.path;
        co_await stream_->async_handshake(host, target, asio::use_awaitable);
    }

    Awaitable<> readFrames(const std::shared_ptr<WebSocketConnection>& self) {
        while (!closed_) {
            co_await stream_->async_read(buffer_, asio::use_awaitable);
            if (closed_) co_return;
            std::string frame = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            if (stream_->got_text()) {
                events_.text(self, std::move(frame));
            } else {
                events_.binary(self);
            }
        }
    }

    void writeNext() {
        auto& lane = control_.empty() ? replies_ : control_;
        if (closed_ || lane.empty()) {
            writing_ = false;
            // The frames queued before the close have left.
            if (closing_ && !closed_) sendCloseFrame();
            return;
        }
        writing_ = true;
        // Out of its lane while it is written, so that control frames queued meanwhile go next.
        current_ = std::move(lane.front());
        lane.pop_front();
        stream_->text(true);
        // A failed write is not reported: the next receive or ping finds a dead connection.
        stream_->async_write(asio::buffer(current_),
                             [self = shared_from_this(), this](const boost::system::error_code&, std::size_t) {
                                 queuedBytes_ -= current_.size();
                                 writeNext();
                             });
    }

    void sendCloseFrame() {
        if (closeFrameSent_) return;
        closeFrameSent_ = true;
        stream_->async_close(websocket::close_code::going_away,
                             [self = shared_from_this(), this](const boost::system::error_code&) {
                                 closed_ = true;
                                 if (closingDeadline_) closingDeadline_->cancel();
                                 tearDown();
                             });
    }

    void fail(const std::string& why) {
        if (closed_ || closing_) return;
        Log::connection().info("The line to the rendezvous service ended: {}", why);
        closed_ = true;
        if (openingTimer_) openingTimer_->cancel();
        tearDown();
        events_.failed(shared_from_this());
    }

    void tearDown() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*stream_).socket().close(ignored);
    }

    SerialQueue queue_;
    const Settings settings_;
    const Events events_;
    asio::ssl::context tls_;
    // Built once the TLS context is set up; never empty afterwards.
    std::optional<websocket::stream<Stream>> stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<WorkItem> openingTimer_;
    std::shared_ptr<WorkItem> closingDeadline_;
    std::deque<std::string> control_;
    std::deque<std::string> replies_;
    std::string current_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool opened_ = false;
    // Closing with a close frame: the frames queued before it go first, then the frame.
    bool closing_ = false;
    bool closeFrameSent_ = false;
    bool closed_ = false;
};

}  // namespace

std::shared_ptr<MailboxConnection> MailboxConnection::open(SerialQueue& queue, Settings settings, Events events) {
    if (settings.url.scheme == "ws") {
        auto connection = std::make_shared<WebSocketConnection<false>>(queue, std::move(settings), std::move(events));
        connection->begin();
        return connection;
    }
    auto connection = std::make_shared<WebSocketConnection<true>>(queue, std::move(settings), std::move(events));
    connection->begin();
    return connection;
}

}  // namespace amberglade::away
