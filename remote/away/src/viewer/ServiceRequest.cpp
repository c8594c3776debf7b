#include "viewer/ServiceRequest.h"

#include "service/ServiceTls.h"

#include "amberglade/away/Rendezvous.h"
#include "amberglade/core/Async.h"
#include "amberglade/core/WhileAlive.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace amberglade::away {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The Host header: an IPv6 literal in brackets, the port only when the URL names one.
std::string hostHeader(const Url& url) {
    std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    if (url.port) host += ":" + std::to_string(*url.port);
    return host;
}

// One request's state, on its own queue. Whichever comes first, the response or the deadline, settles
// the outcome; the deadline also tears the connection down so that the exchange ends soon after.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(ServiceLimits limits, Runtime& runtime)
        : limits_(limits),
          queue_("com.brel.amberglade.service-request", runtime),
          tls_(asio::ssl::context::tls_client) {
        ServiceTls::requireVerifiedPeer(tls_);
    }

    Awaitable<ServiceResponse> outcome() { return outcome_.wait(); }
    SerialQueue& queue() { return queue_; }

    // On the queue, from here on.
    void startDeadline() {
        deadline_ = queue_.asyncAfter(limits_.deadline, whileAlive(weak_from_this(), &Exchange::fail));
    }

    Awaitable<> run(ServiceRequest request, AwayDialerOptions options) {
        try {
            if (request.url.scheme == "http") {
                co_await exchange<false>(std::move(request), std::move(options));
            } else {
                co_await exchange<true>(std::move(request), std::move(options));
            }
        } catch (const std::exception&) {
            fail();
        }
    }

private:
    template <bool Secure>
    Awaitable<> exchange(ServiceRequest request, AwayDialerOptions options) {
        using Stream = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
        const Url& url = request.url;
        const std::uint16_t port = url.port.value_or(Secure ? 443 : 80);
        auto resolving = resolve(Rendezvous::Server{url.host, port}, AF_UNSPEC, options.lookup, queue_.runtime());
        const auto address = co_await std::move(resolving);
        if (isOver_ || !address) {
            fail();
            co_return;
        }

        std::optional<Stream> stream;
        if constexpr (Secure) {
            // The first reading of the authorities reads files: on a blocking thread.
            auto reading = offload(queue_.runtime(),
                                   [file = options.certificateAuthorityFile] { return ServiceTls::authorities(file); });
            X509_STORE* authorities = co_await std::move(reading);
            if (isOver_) {
                fail();
                co_return;
            }
            ServiceTls::trust(tls_, authorities);
            stream.emplace(queue_.executor(), tls_);
            ServiceTls::expectHost(*stream, url.host);
        } else {
            stream.emplace(queue_.executor());
        }
        // Lets the deadline end whichever step is under way; gone with the stream.
        struct Aborting {
            Exchange& exchange;
            ~Aborting() { exchange.abort_ = nullptr; }
        } aborting{*this};
        abort_ = [&stream] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*stream).socket().close(ignored);
        };

        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address->ipText()), address->port);
        co_await beast::get_lowest_layer(*stream).async_connect(endpoint, asio::use_awaitable);
        if constexpr (Secure) {
            co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        }

        http::request<http::string_body> message{
            request.method == ServiceRequest::Method::post ? http::verb::post : http::verb::get,
            url.path.empty() ? "/" : url.path, 11};
        message.set(http::field::host, hostHeader(url));
        message.set(http::field::connection, "close");
        if (!request.contentType.empty()) message.set(http::field::content_type, request.contentType);
        message.body() = std::move(request.body);
        message.prepare_payload();
        co_await http::async_write(*stream, message, asio::use_awaitable);

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(limits_.mostBodyBytes);
        co_await http::async_read(*stream, buffer, parser, asio::use_awaitable);
        auto& response = parser.get();
        succeed(ServiceResponse{response.result_int(), std::move(response.body())});
        abort_();
    }

    void succeed(ServiceResponse response) {
        if (!settle()) return;
        outcome_.resolve(std::move(response));
    }

    void fail() {
        if (!settle()) return;
        if (abort_) abort_();
        outcome_.fail(std::make_exception_ptr(DialError(DialError::Case::serviceUnreachable)));
    }

    bool settle() {
        if (isOver_) return false;
        isOver_ = true;
        if (deadline_) deadline_->cancel();
        return true;
    }

    const ServiceLimits limits_;
    SerialQueue queue_;
    asio::ssl::context tls_;
    Completion<ServiceResponse> outcome_;
    // Only on the queue:
    std::shared_ptr<WorkItem> deadline_;
    std::function<void()> abort_;
    bool isOver_ = false;
};

}  // namespace

Awaitable<ServiceResponse> sendToService(ServiceRequest request, ServiceLimits limits, AwayDialerOptions options) {
    Runtime& runtime = options.runtime ? *options.runtime : Runtime::shared();
    const auto exchange = std::make_shared<Exchange>(limits, runtime);
    auto waiting = exchange->outcome();
    exchange->queue().async([exchange, request = std::move(request), options = std::move(options)]() mutable {
        exchange->startDeadline();
        auto run = [](std::shared_ptr<Exchange> owner, ServiceRequest sent, AwayDialerOptions dialing) -> Awaitable<> {
            co_await owner->run(std::move(sent), std::move(dialing));
        };
        asio::co_spawn(exchange->queue().executor(), run(exchange, std::move(request), std::move(options)),
                       asio::detached);
    });
    co_return co_await std::move(waiting);
}

}  // namespace amberglade::away
