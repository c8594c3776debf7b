// What a second Viewer's greeting and ping wait on the server queue while the first Viewer's
// session opens its HEVC 4:4:4 encoder (libx265 at 1080p, the slowest open the host makes), next
// to that open alone in the same run.
//
// Each iteration: Viewer A is greeted and asks for full colour in the quality mode; Viewer B has its
// QUIC connection up but has not greeted. A selects a display, which makes its stream pipeline and
// opens the encoder; right after, B greets and pings. The time is B's wait from its greeting to its
// pong (B then replaces A, as a second trusted device does). The server runs on real time and real
// encoders; captures deliver nothing, so only the open costs.
//
// x_encoder_open: B's wait as a multiple of the encoder's open alone, measured just before. Near 1
// or more, the server queue waited for the open; near 0, it never did.

#include "CountingScreenLock.h"
#include "FakeDisplayPower.h"
#include "MessagingTestSupport.h"
#include "PipelineTestSupport.h"
#include "RecordingInputDevice.h"

#include "amberglade/identity/P256PrivateKey.h"
#include "amberglade/identity/TrustStore.h"
#include "amberglade/session/HostServer.h"
#include "amberglade/session/ViewerStreamControl.h"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace amberglade::bench {

using namespace amberglade::identity;
using namespace amberglade::session;
using namespace amberglade::testing;
using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const DisplayInfo display{1, "Bench", {0, 0, 1920, 1080}, 1920, 1080, true, std::nullopt};

const DeviceIdentity& identityNumbered(int number) {
    static const std::vector<DeviceIdentity> identities = [] {
        constexpr int devices = 3;  // the host and two Viewers
        std::vector<DeviceIdentity> made;
        made.reserve(devices);
        for (int i = 0; i < devices; ++i) made.emplace_back(P256PrivateKey::generateCompactRepresentable(), "Bench");
        return made;
    }();
    return identities.at(static_cast<std::size_t>(number));
}
const DeviceIdentity& hostIdentity() { return identityNumbered(0); }

// The first profile that encoder makes: the quality mode's with full colour, at the display's size.
std::chrono::duration<double> openEncoderAlone() {
    const StreamProfile profile = StreamProfile::forQuality(QualityMode::quality, 60, true);
    const auto settings = StreamPipeline::encoderSettings(streamSizeFitting(display, profile), profile);
    const auto started = Clock::now();
    auto encoder = VideoEncoder::make(settings);
    const auto opened = Clock::now();
    if (!encoder->isFullColor()) throw std::runtime_error("no full-colour encoder");
    return opened - started;
}

struct Viewer {
    std::shared_ptr<MessageSession> session;
    std::shared_ptr<SessionEvents> events = std::make_shared<SessionEvents>();

    bool waitFor(const std::function<bool(const Message&)>& wanted) const {
        return eventually([&] {
            const auto messages = messagesOf(*events);
            return std::any_of(messages.begin(), messages.end(), wanted);
        });
    }
};

class Host {
public:
    Host() {
        trust_->add(TrustStore::Peer{identityNumbered(1).publicKeyHash(), "A", std::nullopt, identity::Date::now()});
        trust_->add(TrustStore::Peer{identityNumbered(2).publicKeyHash(), "B", std::nullopt, identity::Date::now()});
        SessionServices services{
            .makeInputDevice = [device = std::make_shared<RecordingInputDevice>(0ms)] { return device; },
            .mayPostEvents = [] { return true; },
            .displayPower = std::make_shared<FakeDisplayPower>(),
            .wakeTargets = [] { return std::vector<WakeTarget>{}; },
            .downloadsFolder = [] { return std::optional<std::filesystem::path>(); },
            .makeStreamControl = [this](StreamControl::Session session) -> std::shared_ptr<StreamControl> {
                auto connection = session.connection;
                return ViewerStreamControl::make(
                    std::move(session),
                    [this, connection](StreamPipeline::Setup setup) {
                        StreamPipeline::Parts parts;
                        parts.outlet = connection;
                        parts.queue = std::make_shared<SerialQueue>(StreamPipeline::queueLabel, hostRuntime_);
                        auto capture = std::make_shared<FakeCapture>();
                        parts.capture = capture->capturer();
                        const std::lock_guard lock(capturesMutex_);
                        captures_.push_back(std::move(capture));
                        return StreamPipeline::make(std::move(setup), std::move(parts));
                    },
                    [](int viewerFrameRate, std::uint32_t) { return std::min(viewerFrameRate, 60); });
            },
            .screenLock = std::make_shared<CountingScreenLock>(),
            .onScreenWindows = [] { return std::vector<ShortcutFocus::Window>{}; },
        };
        auto listening = std::make_shared<EventRecorder<HostServer::Event>>();
        server_ = HostServer::make(HelloAck{1, Uuid::random(), "Bench"}, hostIdentity(), trust_, listening->handler(),
                                   hostRuntime_, std::move(services));
        server_->start({display});
        if (!listening->waitFor<HostServer::Listening>()) throw std::runtime_error("the server did not listen");
        port_ = listening->all<HostServer::Listening>().front().port;
    }

    ~Host() {
        server_->queue().sync([server = server_] { server->stop(); });
        BlockingWorker::waitForAll();
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Connected, not greeted.
    Viewer dial(int device) {
        Viewer viewer;
        viewer.session = MessageSession::dial(quic::Endpoint{boost::asio::ip::make_address("127.0.0.1"), port_},
                                              identityNumbered(device), std::set<Bytes>{hostIdentity().publicKeyHash()},
                                              MessageSession::defaultServiceClass, false, viewerQueue_);
        viewer.session->start(viewer.events->handler());
        if (!viewer.events->waitFor<MessageSession::Ready>()) throw std::runtime_error("no connection");
        return viewer;
    }

private:
    Runtime hostRuntime_{Runtime::Options{4, nullptr}};
    Runtime viewerRuntime_{Runtime::Options{2, nullptr}};
    SerialQueue viewerQueue_{"com.brel.amberglade.bench.viewer", viewerRuntime_};
    std::shared_ptr<TrustStore> trust_ = std::make_shared<TrustStore>(TrustStore::Storage::memory());
    // The stand-ins the pipelines capture through, kept while the host runs.
    std::mutex capturesMutex_;
    std::vector<std::shared_ptr<FakeCapture>> captures_;
    std::shared_ptr<HostServer> server_;
    std::uint16_t port_ = 0;
};

template <class T>
bool isA(const Message& message) {
    return std::holds_alternative<T>(message);
}

void BM_SecondViewerWhileFirstOpensFullColorEncoder(benchmark::State& state) {
    Host host;
    std::chrono::duration<double> waited{};
    std::chrono::duration<double> opening{};
    std::uint32_t pingID = 0;
    for (auto _ : state) {
        opening += openEncoderAlone();

        const Viewer first = host.dial(1);
        first.session->send(Hello{1, "A"});
        first.session->send(FullColor{true});
        first.session->send(Quality{QualityMode::quality});
        first.session->send(Ping{++pingID, 0});
        const std::uint32_t firstPing = pingID;
        if (!first.waitFor([&](const Message& m) { return isA<Pong>(m) && std::get<Pong>(m).id == firstPing; })) {
            state.SkipWithError("the first Viewer was not greeted");
            return;
        }
        const Viewer second = host.dial(2);

        first.session->send(SelectDisplay{display.id});
        const auto asked = Clock::now();
        second.session->send(Hello{1, "B"});
        second.session->send(Ping{++pingID, 0});
        const std::uint32_t secondPing = pingID;
        if (!second.waitFor([&](const Message& m) { return isA<Pong>(m) && std::get<Pong>(m).id == secondPing; })) {
            state.SkipWithError("the second Viewer got no pong");
            return;
        }
        const auto answered = Clock::now();
        waited += answered - asked;
        state.SetIterationTime(std::chrono::duration<double>(answered - asked).count());

        // The first Viewer's stream is made and stopped before the next round opens its own.
        first.session->cancel();
        second.session->cancel();
        BlockingWorker::waitForAll();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["second_ping_ms"] = 1000 * waited.count() / iterations;
    state.counters["encoder_open_ms"] = 1000 * opening.count() / iterations;
    state.counters["x_encoder_open"] = waited.count() / opening.count();
}

BENCHMARK(BM_SecondViewerWhileFirstOpensFullColorEncoder)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace
}  // namespace amberglade::bench
