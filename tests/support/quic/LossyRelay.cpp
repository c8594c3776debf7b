#include "LossyRelay.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <vector>

namespace amberglade::testing {

namespace ip = boost::asio::ip;

LossyRelay::LossyRelay(std::uint16_t serverPort, Settings settings)
    : settings_(settings),
      lossRate_(settings.lossRate),
      socket_(io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)),
      server_(ip::make_address("127.0.0.1"), serverPort),
      random_(settings.seed) {
    port_ = socket_.local_endpoint().port();
    receiveNext();
    thread_ = std::thread([this] { io_.run(); });
}

LossyRelay::~LossyRelay() {
    boost::asio::post(io_, [this] {
        boost::system::error_code ignored;
        socket_.close(ignored);
    });
    io_.stop();
    thread_.join();
}

void LossyRelay::receiveNext() {
    socket_.async_receive_from(
        boost::asio::buffer(buffer_), sender_, [this](const boost::system::error_code& error, std::size_t length) {
            if (error) {
                if (socket_.is_open()) receiveNext();
                return;
            }
            const bool fromServer = sender_ == server_;
            if (!fromServer && !client_) client_ = sender_;
            const auto destination = fromServer ? client_ : std::optional<ip::udp::endpoint>(server_);
            std::uniform_real_distribution<double> chance(0.0, 1.0);
            if (!destination || chance(random_) < lossRate_) {
                ++dropped_;
            } else {
                std::uniform_int_distribution<long> jitter(0, settings_.jitter.count() * 1000);
                const auto delay = std::chrono::microseconds(settings_.delay.count() * 1000 + jitter(random_));
                auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
                auto datagram = std::make_shared<std::vector<std::uint8_t>>(buffer_.begin(), buffer_.begin() + length);
                timer->async_wait([this, timer, datagram, to = *destination](const boost::system::error_code& waited) {
                    if (waited || !socket_.is_open()) return;
                    boost::system::error_code ignored;
                    socket_.send_to(boost::asio::buffer(*datagram), to, 0, ignored);
                    ++forwarded_;
                });
            }
            receiveNext();
        });
}

}  // namespace amberglade::testing
