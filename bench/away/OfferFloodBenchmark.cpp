// The away host answering offers that reach it through its mailbox line, on the real clock and the
// shared runtime as in the application: a burst of offers from paired Viewers at once; a real
// Viewer's offer posted to the service while the service floods the line with offers that cannot be
// opened, each next to the same offer on a quiet line; and, under a flood as fast as the service can
// write it under one paired Viewer's key, the other Viewer's offer and the flooded Viewer's own.
#include "FakeRendezvous.h"
#include "LoopbackLookup.h"
#include "ProcessCpu.h"

#include "amberglade/away/AwayDialer.h"
#include "amberglade/away/AwayEnvelope.h"
#include "amberglade/away/AwayHost.h"
#include "amberglade/connectivity/Digests.h"
#include "amberglade/core/Base64.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace amberglade {
namespace {

using namespace std::chrono_literals;
using away::AwayHost;
using connectivity::PathAgent;
using connectivity::PathDescription;
using Json = nlohmann::json;

// A field of /proc/self/status in kibibytes, or a count.
long statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return 0;
}

long threadCount() { return statusField("Threads"); }

template <class T>
T awaitOn(Awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(Runtime::shared().io()), std::move(task),
                                 boost::asio::use_future)
        .get();
}

// A description of candidates on loopback, as a Viewer's gathering would give.
PathDescription gatheredDescription() {
    PathAgent::Options options;
    options.loopbackOnly = true;
    options.families = {connectivity::UdpSocket::Family::ipv4};
    const auto agent = PathAgent::make(PathAgent::Role::controlling, options);
    PathDescription description = awaitOn(agent->gather(std::nullopt));
    agent->close();
    return description;
}

// An away host on the shared runtime, registered on a fake service that refuses relays at once,
// with `viewers` paired Viewers.
class AwayBench {
public:
    explicit AwayBench(int viewers) {
        std::string whyNot;
        service_ = testing::FakeRendezvous::start(whyNot);
        if (!service_) throw std::runtime_error("no fake rendezvous service: " + whyNot);
        if (!service_->answerRelayRequests({{"error", "no relays here"}})) throw std::runtime_error("no relay answer");
        for (int i = 0; i < viewers; ++i) {
            viewers_.emplace_back(identity::P256PrivateKey::generateCompactRepresentable(), "Viewer");
            paired_.insert(connectivity::sha256(viewers_.back().privateKey().publicKeyX963()));
        }
        away::MailboxLineOptions line;
        line.certificateAuthorityFile = service_->caFile();
        line.lookup = testing::loopbackLookup;
        AwayHost::Callbacks callbacks;
        callbacks.isPaired = [this](const Bytes& hash) { return paired_.contains(hash); };
        callbacks.onState = [](AwayHost::State) {};
        callbacks.onPath = [](std::uint16_t, AwayHost::Path, const std::string&) {};
        callbacks.onRestart = [](std::uint16_t) {};
        callbacks.log = [](const std::string&) {};
        host_ = AwayHost::make(mac_, listener_, rendezvous(), std::move(callbacks), {std::move(line)});
        host_->start();
        if (!service_->waitFor("registered")) throw std::runtime_error("the host never registered");
    }
    ~AwayBench() { host_->stop(); }

    testing::FakeRendezvous& service() { return *service_; }
    const identity::DeviceIdentity& viewer(int index) const { return viewers_[static_cast<std::size_t>(index)]; }
    Bytes macKey() const { return mac_.privateKey().publicKeyX963(); }

    // A first offer of `viewer`'s, sealed to the host.
    Bytes sealedOffer(int index, const PathDescription& description) const {
        const away::AwayOffer offer(description, identity::Date::now(), std::nullopt);
        return away::AwayEnvelope::seal(offer, macKey(), viewer(index).privateKey(), away::AwayEnvelope::offerInfo);
    }

    // The Viewer's whole exchange: the sealed offer posted over HTTPS and the answer opened.
    Duration postOffer(int index) {
        away::AwayDialerOptions options;
        options.certificateAuthorityFile = service_->caFile();
        options.lookup = testing::loopbackLookup;
        const away::AwayOffer offer(gatheredDescription(), identity::Date::now(), std::nullopt);
        const auto start = std::chrono::steady_clock::now();
        awaitOn(away::AwayDialer::post(offer, away::macID(mac_.publicKeyHash()), macKey(), viewer(index), rendezvous(),
                                       options));
        return std::chrono::steady_clock::now() - start;
    }

    // The replies the line sent so far.
    std::size_t replies() const {
        std::size_t count = 0;
        for (const auto& event : service_->events()) {
            if (event["event"] != "message") continue;
            const std::string text = event["text"];
            for (const char* type : {"\"answer\"", "\"decline\"", "\"unable\""})
                count += text.find(type) != std::string::npos;
        }
        return count;
    }

private:
    away::Rendezvous rendezvous() const {
        return away::Rendezvous{away::Url{"https", "rendezvous.test", service_->port(), ""}, std::nullopt, true};
    }

    identity::DeviceIdentity mac_{identity::P256PrivateKey::generateCompactRepresentable(), "Bench Mac"};
    std::uint16_t listener_ = 9;  // no listener: the links' datagrams go nowhere
    std::unique_ptr<testing::FakeRendezvous> service_;
    std::vector<identity::DeviceIdentity> viewers_;
    std::set<Bytes> paired_;
    std::shared_ptr<AwayHost> host_;
};

// A burst of offers, each a new round of one of eight paired Viewers, delivered back to back:
// the time to the last reply, the threads and the memory it took.
void OfferBurst(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    AwayBench bench(8);
    Json texts = Json::array();
    for (int i = 0; i < count; ++i) {
        const int viewer = i % 8;
        texts.push_back(testing::FakeRendezvous::offerFrame("burst" + std::to_string(i),
                                                            bench.viewer(viewer).privateKey().publicKeyX963(),
                                                            bench.sealedOffer(viewer, gatheredDescription())));
    }
    const long threadsBefore = threadCount();
    long mostThreads = threadsBefore;
    const long residentBefore = statusField("VmRSS");
    bench::CpuMeter meter;
    for (auto _ : state) {
        const std::size_t before = bench.replies();
        if (!bench.service().command({{"cmd", "send"}, {"texts", texts}}))
            state.SkipWithError("the burst was not sent");
        while (bench.replies() < before + static_cast<std::size_t>(count)) {
            mostThreads = std::max(mostThreads, threadCount());
            std::this_thread::sleep_for(1ms);
        }
    }
    state.counters["cpu_ms"] = meter.cpuSeconds() * 1000 / static_cast<double>(state.iterations());
    state.counters["threads_added"] = static_cast<double>(mostThreads - threadsBefore);
    state.counters["rss_growth_kib"] = static_cast<double>(statusField("VmRSS") - residentBefore);
}
BENCHMARK(OfferBurst)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A real Viewer's offer answered through the service, five times, on a quiet line and while the
// service floods the line with `junk` offers under that Viewer's own key that cannot be opened, at
// about 2,000 a second. Reports the median and the slowest answer.
void RealOfferUnderFlood(benchmark::State& state) {
    const auto junk = static_cast<int>(state.range(0));
    AwayBench bench(1);
    const Bytes sender = bench.viewer(0).privateKey().publicKeyX963();
    std::vector<double> answers;
    for (auto _ : state) {
        std::future<std::optional<Json>> flooding;
        if (junk > 0) {
            flooding = std::async(std::launch::async, [&] {
                return bench.service().tryCommand(
                    {{"cmd", "send"},
                     {"text", testing::FakeRendezvous::offerFrame("junk{n}", sender, Bytes(900, 0x5A))},
                     {"times", junk},
                     {"rate", 2000}},
                    std::chrono::minutes(5));
            });
            std::this_thread::sleep_for(1s);
        }
        for (int offer = 0; offer < 5; ++offer) {
            try {
                answers.push_back(std::chrono::duration<double, std::milli>(bench.postOffer(0)).count());
            } catch (const std::exception& error) {
                state.SkipWithError((std::string("the real offer failed: ") + error.what()).c_str());
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
        if (flooding.valid()) flooding.wait();
    }
    std::sort(answers.begin(), answers.end());
    if (answers.empty()) return;
    state.counters["answer_median_ms"] = answers[answers.size() / 2];
    state.counters["answer_max_ms"] = answers.back();
}
// Milliseconds from the first post of `viewer`'s offer until one was answered, each retry a new offer
// as the Viewer's dialer makes it; none when nothing was answered within `limit`.
std::optional<double> answeredWithRetries(AwayBench& bench, int viewer, std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        try {
            bench.postOffer(viewer);
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        } catch (const std::exception&) {
            // Shed, or timed out at the service: the dialer tries again with a new offer.
        }
    }
    return std::nullopt;
}

// `junk` offers that cannot be opened, under paired Viewer A's key, written onto the line as fast as
// the service can; a second into the flood the other paired Viewer B posts one offer, and A posts
// its own, retried until answered. Reports B's answer time, the time until one of A's was answered,
// and how long the flood took to cross the line.
void OtherViewerUnderFlood(benchmark::State& state) {
    const auto junk = static_cast<int>(state.range(0));
    AwayBench bench(2);
    const Bytes flooder = bench.viewer(0).privateKey().publicKeyX963();
    for (auto _ : state) {
        const auto floodStart = std::chrono::steady_clock::now();
        auto flooding = std::async(std::launch::async, [&] {
            const auto done = bench.service().tryCommand(
                {{"cmd", "send"},
                 {"text", testing::FakeRendezvous::offerFrame("junk{n}", flooder, Bytes(900, 0x5A))},
                 {"times", junk}},
                std::chrono::minutes(10));
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count() +
                   (done && (*done)["event"] == "done" ? 0 : 1e9);
        });
        std::this_thread::sleep_for(1s);
        auto flooded = std::async(std::launch::async, [&] { return answeredWithRetries(bench, 0, 60s); });
        double other = 0;
        try {
            other = std::chrono::duration<double, std::milli>(bench.postOffer(1)).count();
        } catch (const std::exception& error) {
            state.SkipWithError((std::string("the other Viewer's offer failed: ") + error.what()).c_str());
        }
        const auto own = flooded.get();
        const double floodSeconds = flooding.get();
        state.counters["other_viewer_ms"] = other;
        state.counters["flooded_viewer_ms"] = own.value_or(-1);
        state.counters["flood_s"] = floodSeconds;
        if (floodSeconds > 1e8) state.SkipWithError("the flood was not sent");
    }
}
BENCHMARK(OtherViewerUnderFlood)->ArgName("junk")->Arg(200000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK(RealOfferUnderFlood)
    ->ArgName("junk")
    ->Arg(0)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace amberglade
