/*
 * Runs an away host, test Viewers and a dialer in one process on a shared runtime whose clock
 * stands still until the test steps it. An offer goes from a Viewer's gathered description through
 * sealing to the host, either straight into its offer handler or over the fake service's line, and
 * the opened reply feeds the Viewer's checks. Host callbacks append to spy lists under one mutex,
 * and the test thread reads copies of them or sleeps on the shared condition variable. The service
 * has to run before a host can go online on it, and a Viewer has to gather before it offers,
 * restarts or connects. Teardown stops the host, then closes the Viewers, then drains the clock's
 * timers.
 */
#include "AwayHostFixture.h"
#include "HelperMissing.h"
#include "LoopbackLookup.h"

#include "amberglade/connectivity/Digests.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace amberglade::away::testing {
namespace {

using amberglade::testing::FakeRendezvous;
using connectivity::TransportAddress;

// Blocks the calling thread until the task has finished on a strand of its own, and rethrows what
// it threw. Meant for the test thread: on a runtime thread it would hold up one of the workers the
// task may need.
template <class T>
T await(Runtime& runtime, Awaitable<T> task) {
    return spawn(runtime, std::move(task)).get();
}

// The inodes of this process's sockets.
std::set<unsigned long> socketInodes() {
    // Each entry of the folder is a link, and a socket's link reads like "socket:[48213]", which
    // gives inode 48213. Links to files and pipes fail the pattern, and "." and ".." are no links,
    // so readlink fails on them.
    std::set<unsigned long> inodes;
    DIR* folder = ::opendir("/proc/self/fd");
    // Without the folder the result is empty, and openLoopbackPorts() then finds no port either.
    if (!folder) return inodes;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        char target[128] = {};
        // readlink writes no terminator. The zeroed buffer and the one byte held back keep the
        // text terminated for sscanf.
        const auto length = ::readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(folder);
    return inodes;
}

}  // namespace

// The socket is non-blocking, so receive() returns at once. The port stays 0 in the bind address,
// which lets the kernel pick a free one.
QuietSocket::QuietSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind");
    }
    // Reads back the port the kernel picked, in network order.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

QuietSocket::~QuietSocket() { ::close(fd_); }

// Gives none when nothing waits, and also on a socket error. An empty datagram has count 0 and
// comes back as an empty text, not as none. Text past 2048 bytes is cut off.
std::optional<std::pair<std::string, std::uint16_t>> QuietSocket::receive() {
    std::string buffer(2048, '\0');
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const auto count = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (count < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(count));
    return std::pair{buffer, ntohs(sender.sin_port)};
}

// The result of sendto is ignored, so a datagram that could not be sent shows only by never
// arriving.
void QuietSocket::send(const std::string& text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

Viewer::Viewer(Runtime& runtime)
    : runtime_(runtime),
      key_(identity::P256PrivateKey::generateCompactRepresentable()),
      sender_(key_.publicKeyX963()) {}

// The returned reference is to the Viewer's own description, so the next gather() or restart()
// changes what it shows. Copy it to compare two rounds.
const PathDescription& Viewer::gather() {
    if (agent_) agent_->close();
    PathAgent::Options options;
    options.loopbackOnly = true;
    agent_ = PathAgent::make(PathAgent::Role::controlling, std::move(options), runtime_);
    description_ = await(runtime_, agent_->gather(std::nullopt));
    return description_;
}

// Keeps the agent and replaces only the description. There is no agent before the first gather(),
// so that call has to come first.
const PathDescription& Viewer::restart() {
    description_ = await(runtime_, agent_->restart(std::nullopt, std::nullopt));
    return description_;
}

// Takes the description of the latest gather() or restart(); before either it is a
// default-constructed one.
AwayOffer Viewer::offer(identity::Date sentAt, std::optional<std::string> continues) const {
    return AwayOffer(description_, sentAt, std::move(continues));
}

Bytes Viewer::seal(const AwayOffer& offer, ByteView hostKey, std::string_view info) const {
    return AwayEnvelope::seal(offer, hostKey, key_, info);
}

AwayAnswer Viewer::open(const Bytes& sealed, ByteView hostKey) const {
    return AwayEnvelope::openAnswer(sealed, hostKey, key_, AwayEnvelope::answerInfo);
}

// The 10s run on the virtual clock, so waiting on the future without stepping the clock may never
// end. They are shorter than the default 12s of advanceUntil(), so failed checks can time out
// before the stepping gives up.
std::future<PathAgent::Path> Viewer::connect(const PathDescription& host) {
    return spawn(runtime_, agent_->connect(host, 10s, std::nullopt));
}

void Viewer::send(const std::string& text) { agent_->send(bytesOf(text)); }

int Viewer::checksSeenEarly() { return await(runtime_, agent_->snapshot()).checksEarly; }

// A Viewer that never gathered has no agent, and TearDown() closes those too.
void Viewer::close() {
    if (agent_) agent_->close();
}

// Binding without listening makes TCP connections to the port fail, while the open descriptor
// keeps the port from going to another socket during the test.
void AwayHostTest::SetUp() {
    closedService_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(closedService_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closedService_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(closedService_, reinterpret_cast<sockaddr*>(&address), &length);
    closedServicePort_ = ntohs(address.sin_port);
}

// The host goes first, so that it no longer serves the Viewers' agents while those close, and both
// are gone before the leftover timers run.
void AwayHostTest::TearDown() {
    if (host_) host_->stop();
    host_.reset();
    for (const auto& viewer : viewers_) viewer->close();
    viewers_.clear();
    // The clock outlives the runtime, but the timers it still holds refer to the runtime's queues:
    // let them all come due while the runtime is there. What they set off (the time-outs of TURN
    // transactions that closed agents left behind, say) may schedule more, once its queue ran.
    for (int round = 0; round < 20; ++round) {
        // The real pause comes before the count, so that work already queued can still add its
        // timers. At most 20 rounds run: 400ms of real sleep and 20 virtual hours.
        std::this_thread::sleep_for(20ms);
        if (clock_.pendingTimers() == 0) break;
        clock_.advance(std::chrono::hours(1));
    }
    if (closedService_ >= 0) ::close(closedService_);
}

Rendezvous AwayHostTest::unreachableService() const {
    return Rendezvous{Url{"https", "127.0.0.1", closedServicePort_, ""}, std::nullopt, true};
}

// Reads the port of the running service, so startService() must have succeeded.
Rendezvous AwayHostTest::fakeService() const {
    return Rendezvous{Url{"https", "rendezvous.test", service_->port(), ""}, std::nullopt, true};
}

// The spy lists are kept, so reports of an earlier host stay in front of the new one's. Call
// clearSpies() to start from empty lists.
void AwayHostTest::startHost(Rendezvous rendezvous) {
    if (host_) host_->stop();
    host_.reset();
    MailboxLineOptions line;
    if (service_) line.certificateAuthorityFile = service_->caFile();
    line.lookup = amberglade::testing::loopbackLookup;
    line.makeNetworkMonitor = network_.maker();
    line.runtime = &runtime_;
    // Wall time comes from wallSeconds_, not from clock_: stepping the virtual clock does not
    // change the dates of offers.
    AwayHostOptions options{std::move(line), [this] { return wallNow(); }};

    AwayHost::Callbacks callbacks;
    // Each question is recorded, also for a stranger's hash. The set is read at that moment, so a
    // pair() made while the host runs counts from the next question on.
    callbacks.isPaired = [this](const Bytes& hash) {
        std::lock_guard lock(mutex_);
        pairingQuestions_.push_back(hash);
        return paired_.contains(hash);
    };
    callbacks.onState = [this](AwayHost::State state) {
        std::lock_guard lock(mutex_);
        states_.push_back({state, std::this_thread::get_id()});
        changed_.notify_all();
    };
    callbacks.onPath = [this](std::uint16_t port, PathAgent::Path path, const std::string& detail) {
        std::lock_guard lock(mutex_);
        paths_.push_back({port, path, detail});
        changed_.notify_all();
    };
    // Unlike the state, path and log spies this one does not notify changed_, so a test has to
    // poll restarts(), for instance through advanceUntil().
    callbacks.onRestart = [this](std::uint16_t port) {
        std::lock_guard lock(mutex_);
        restarts_.push_back(port);
    };
    callbacks.log = [this](const std::string& text) {
        std::lock_guard lock(mutex_);
        log_.push_back(text);
        changed_.notify_all();
    };
    host_ =
        AwayHost::make(identity_, listener_.port(), std::move(rendezvous), std::move(callbacks), std::move(options));
    host_->start();
}

// Repeated calls keep the running service, so several hosts in one test can use the same one in
// turn.
bool AwayHostTest::startService() {
    if (service_) return true;
    if (!FakeRendezvous::isAvailable(whyNot_)) return false;
    service_ = FakeRendezvous::start(whyNot_);
    return service_ != nullptr;
}

// The assertions return only from this method. A caller that goes on must look at
// HasFatalFailure() or wrap the call in ASSERT_NO_FATAL_FAILURE.
void AwayHostTest::startHostOnline() {
    ASSERT_TRUE(service_) << "the fake service runs first";
    {
        // An online state left by an earlier host would otherwise satisfy the wait at the end
        // before the new host is online.
        std::lock_guard lock(mutex_);
        states_.clear();
    }
    startHost(fakeService());
    // Both sides are awaited: the service has seen a valid registration, and the host has reported
    // itself online.
    const auto registered = service_->waitFor("registered");
    ASSERT_TRUE(registered) << service_->log();
    ASSERT_TRUE((*registered)["valid"].get<bool>());
    ASSERT_TRUE(waitForState(AwayHost::State::online));
}

// Viewers are held by pointer, so the returned reference stays valid when later calls make the
// list grow.
Viewer& AwayHostTest::makeViewer(bool paired) {
    viewers_.push_back(std::make_unique<Viewer>(runtime_));
    if (paired) pair(viewers_.back()->sender());
    return *viewers_.back();
}

// The set holds SHA-256 hashes of the public key as offers carry it, which is the form the host's
// isPaired question is compared with.
void AwayHostTest::pair(const Bytes& sender) {
    std::lock_guard lock(mutex_);
    paired_.insert(connectivity::sha256(sender));
}

// Hands the offer to the host directly, past the mailbox line, so it works with an unreachable
// service too.
std::future<Reply> AwayHostTest::spawnAnswer(const Bytes& sender, const Bytes& payload) {
    return spawn(runtime_, host_->handleOffer(sender, payload));
}

// The 15s are real time and the virtual clock stands still meanwhile. For a reply that depends on
// a timer, use spawnAnswer() together with advanceUntil().
Reply AwayHostTest::answer(const Bytes& sender, const Bytes& payload) {
    auto replying = spawnAnswer(sender, payload);
    if (replying.wait_for(15s) != std::future_status::ready) {
        ADD_FAILURE() << "no reply";
        return Reply::unable();
    }
    return replying.get();
}

// The condition is tested before the first step, so one that already holds moves no time. It runs
// on the calling thread without the mutex, so it may call the spies. With the defaults a condition
// that never holds costs 240 steps of 50ms and about 2.4s of real sleep.
bool AwayHostTest::advanceUntil(const std::function<bool()>& done, Duration most, Duration step) {
    for (Duration advanced{};; advanced += step) {
        // Real time for what the last step set off: datagrams on loopback, work on the queues.
        for (int wait = 0; wait < 5; ++wait) {
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        if (advanced >= most) return done();
        clock_.advance(step);
    }
}

void AwayHostTest::advanceBy(Duration total, Duration step) {
    for (Duration advanced{}; advanced < total; advanced += step) {
        // The last step is cut to what is left: a total of 250ms in steps of 100ms advances by
        // 100, 100 and 50.
        clock_.advance(std::min(step, total - advanced));
        std::this_thread::sleep_for(2ms);
    }
}

std::uint16_t AwayHostTest::answerAndConnect(Viewer& viewer) {
    viewer.gather();
    const Reply reply = answer(viewer, firstOffer(viewer));
    if (reply.kind != Reply::Kind::answer) {
        ADD_FAILURE() << "the first offer was not answered";
        return 0;
    }
    // The reports are counted before the checks start, so the report of this link is the one that
    // follows them.
    const auto report = connect(viewer, viewer.open(reply.sealedAnswer, hostKey()).path, paths().size());
    return report ? report->port : 0;
}

std::optional<AwayHostTest::PathReport> AwayHostTest::connect(Viewer& viewer, const PathDescription& host,
                                                              std::size_t reportsBefore) {
    auto connecting = viewer.connect(host);
    // The Viewer's checks and the host's report can finish in either order, so both are awaited.
    const bool connected = advanceUntil([&] { return isReady(connecting) && paths().size() > reportsBefore; });
    if (!connected) {
        ADD_FAILURE() << "no path between the Viewer and the host";
        return std::nullopt;
    }
    EXPECT_EQ(connecting.get(), PathAgent::Path::direct);
    // Reports are only appended, so this index holds the first one since the count was taken. A
    // clearSpies() in between would make the count stale.
    return paths()[reportsBefore];
}

std::set<std::uint16_t> AwayHostTest::openLoopbackPorts() {
    // The kernel's table lists the sockets of the whole network namespace; the inodes pick out
    // this process's own.
    const auto inodes = socketInodes();
    std::set<std::uint16_t> ports;
    std::ifstream table("/proc/self/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth field, since the two queue sizes are joined by a colon into one
        // word, as are the timer's two values.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // 127.0.0.1 as the kernel writes it: the address in host order on this (little-endian) machine.
        if (local.size() != 13 || local.compare(0, 9, "0100007F:") != 0 || !inodes.contains(inode)) continue;
        // The local address is eight hex digits, a colon and four digits of port: "0100007F:1F90"
        // gives "1F90", which is 8080.
        ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
    }
    return ports;
}

// With 5000 open before, 5000, 5001 and 5002 open now and 5001 a candidate of the host, the result
// is 5002. Take `before` after the Viewer has gathered, or its sockets count as new too.
std::uint16_t AwayHostTest::newProxyPort(const std::set<std::uint16_t>& before, const PathDescription& host) {
    std::set<std::uint16_t> added;
    for (const auto port : openLoopbackPorts()) {
        if (!before.contains(port)) added.insert(port);
    }
    for (const auto& candidate : host.candidates) {
        if (candidate.ip == "127.0.0.1") added.erase(candidate.port);
    }
    return added.size() == 1 ? *added.begin() : 0;
}

std::vector<Bytes> AwayHostTest::pairingQuestions() {
    std::lock_guard lock(mutex_);
    return pairingQuestions_;
}

std::vector<AwayHostTest::StateReport> AwayHostTest::states() {
    std::lock_guard lock(mutex_);
    return states_;
}

std::vector<AwayHostTest::PathReport> AwayHostTest::paths() {
    std::lock_guard lock(mutex_);
    return paths_;
}

std::vector<std::uint16_t> AwayHostTest::restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
}

std::vector<std::string> AwayHostTest::logLines() {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::string> AwayHostTest::logLinesStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : logLines()) {
        if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
}

// On a time-out this returns the lines found so far, perhaps fewer than `count`, so the caller has
// to check the size.
std::vector<std::string> AwayHostTest::waitForLog(const std::string& prefix, std::size_t count,
                                                  std::chrono::milliseconds timeout) {
    std::vector<std::string> found;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
        // The predicate runs again after each wake-up and scans the whole log, so it starts from
        // an empty list to avoid duplicates.
        found.clear();
        for (const auto& line : log_) {
            if (line.starts_with(prefix)) found.push_back(line);
        }
        return found.size() >= count;
    });
    return found;
}

// The paired hashes stay, so Viewers remain paired.
void AwayHostTest::clearSpies() {
    std::lock_guard lock(mutex_);
    pairingQuestions_.clear();
    states_.clear();
    paths_.clear();
    restarts_.clear();
    log_.clear();
}

// Only the latest state counts: one that was entered and left again before this thread woke up is
// missed.
bool AwayHostTest::waitForState(AwayHost::State state, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !states_.empty() && states_.back().state == state; });
}

std::optional<Json> AwayHostTest::waitForSent(const std::string& type, std::chrono::milliseconds timeout) {
    return service_->waitForSent(type, timeout);
}

std::size_t AwayHostTest::sentCount(const std::string& type) const {
    std::size_t count = 0;
    for (const auto& event : service_->events()) {
        if (event["event"] != "message") continue;
        // Parsing without exceptions turns malformed text into a discarded value, which is no
        // object and so is not counted.
        const auto message = Json::parse(event["text"].get<std::string>(), nullptr, false);
        if (message.is_object() && message.value("type", "") == type) ++count;
    }
    return count;
}

bool AwayHostTest::answerRelayRequest(Json body) {
    const auto request = waitForSent("turn");
    if (!request) return false;
    // Set after the request arrived, because the reply has to carry that request's id. A type or
    // id already in `body` is overwritten.
    body["type"] = "turn";
    body["id"] = (*request)["id"];
    return service_->send(body.dump());
}

void AwayHostTest::settleLine() { ASSERT_TRUE(network_.settle()) << "no line"; }

void AwayHostTest::networkReturns() {
    ASSERT_TRUE(network_.report(NetworkPath{true, {"eth0"}})) << "the line follows no network";
}

bool AwayHostTest::roundTrip() { return service_->challenge() && service_->waitFor("registered").has_value(); }

void AwayDialFixture::SetUp() {
    AwayHostTest::SetUp();
    if (!startService()) HELPER_MISSING() << "no fake rendezvous service: " << whyNot_;
}

AwayDialerOptions AwayDialFixture::dialerOptions() {
    AwayDialerOptions options;
    options.certificateAuthorityFile = service_->caFile();
    options.lookup = amberglade::testing::loopbackLookup;
    options.runtime = &runtime_;
    options.wallClock = [this] { return wallNow(); };
    // A network of its own lets a test change the Viewer's network without touching the host's
    // line, which follows network_.
    options.makeNetworkMonitor = dialNetwork_.maker();
    return options;
}

// The host is online and the Viewer paired before the dial starts, so that its offer finds a host
// that knows it.
std::shared_ptr<AwayLink> AwayDialFixture::dialHost(Rendezvous rendezvous, AwayDialerOptions options,
                                                    Duration checkTimeout, bool followsNetwork,
                                                    AwayDialer::Report report) {
    startHostOnline();
    if (HasFatalFailure()) return nullptr;
    pair(viewer_.privateKey().publicKeyX963());
    auto dialing =
        spawn(runtime_, AwayDialer::dial(identity_.publicKeyHash(), viewer_, std::move(rendezvous), checkTimeout,
                                         followsNetwork, std::move(report), std::move(options)));
    // The virtual clock stands still until the relay request is refused, so time-outs on that
    // clock cannot end the dial during this wait.
    if (!answerRelayRequest({{"error", "no relays today"}})) {
        ADD_FAILURE() << "the host asked for no relay: " << service_->log();
        return nullptr;
    }
    // A dial that needs more than the default 12 virtual seconds is reported as never ended, which
    // limits the useful `checkTimeout`.
    if (!advanceUntil([&] { return isReady(dialing); })) {
        ADD_FAILURE() << "the dial never ended";
        return nullptr;
    }
    return dialing.get();
}

}  // namespace amberglade::away::testing
