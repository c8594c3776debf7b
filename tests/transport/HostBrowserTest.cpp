// Host discovery: hosts read from TXT records and listed in Finder's order, and browsing against a
// real Avahi daemon that runs only inside a network namespace this test creates (see
// AvahiNamespace.h); those tests skip where namespaces cannot be made.
#include "AvahiNamespace.h"
#include "HelperMissing.h"
#include "MessagingTestSupport.h"

#include "amberglade/protocol/WireProtocol.h"
#include "amberglade/transport/HostBrowser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <system_error>

namespace amberglade::transport {

// GoogleTest finds this overload by argument-dependent lookup, so it has to live in the namespace
// that encloses HostBrowser. Without it, a failed comparison would show a host as raw bytes.
// Absent optionals print as "none", which keeps a missing version apart from version 0.
void PrintTo(const HostBrowser::Host& host, std::ostream* out) {
    *out << '"' << host.name << "\" (" << host.endpoint.name << ", " << host.endpoint.type << ", "
         << host.endpoint.domain << ") id " << (host.hostID ? host.hostID->string() : "none") << ", v "
         << (host.protocolVersion ? std::to_string(*host.protocolVersion) : "none") << ", d "
         << (host.displayCount ? std::to_string(*host.displayCount) : "none");
}

}  // namespace amberglade::transport

namespace amberglade::testing {
namespace {

using namespace amberglade::transport;
using namespace std::chrono_literals;
using Host = HostBrowser::Host;
using DnsServiceError = HostBrowser::DnsServiceError;

const std::string serviceType(WireProtocol::serviceType);
// The parse result is dereferenced unchecked while the file's globals are initialised, so this
// literal has to remain a UUID that parse accepts.
const Uuid hostID = *Uuid::parse("6F1C1D0E-8C9B-4D53-9E63-2A4B3C7D8E9F");

// Builds one discovery result without any network. A txt of std::nullopt means that no record came
// with the result, which is not the same input as a record that is present but empty.
HostBrowser::Result result(const std::string& name, int interfaceIndex, std::optional<HostBrowser::TxtRecord> txt) {
    return {{name, serviceType, "local"}, interfaceIndex, std::move(txt)};
}

std::vector<std::string> namesOf(const std::vector<Host>& hosts) {
    std::vector<std::string> names;
    names.reserve(hosts.size());
    for (const auto& host : hosts) names.push_back(host.name);
    return names;
}

// Runs a table of TXT records through Host's record constructor. A value that cannot be read
// leaves only its own field absent: with v "one" and d "2", the version is missing and the count
// is still 2. Compatibility follows the version alone, and a host without a readable version
// counts as compatible.
TEST(HostTest, ReadsEachTxtValueOnItsOwnAndLeavesBadOnesAbsent) {
    struct Case {
        const char* what;
        HostBrowser::TxtRecord txt;
        std::optional<Uuid> hostID;
        std::optional<std::uint16_t> version;
        std::optional<std::int64_t> displays;
        bool compatible;
    };
    // The table also holds the literals one step outside these limits, 9223372036854775808 and
    // -9223372036854775809. Those must come out absent, neither wrapped nor clamped to the limit.
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    const std::string id = hostID.string();
    const std::string lowerID = "6f1c1d0e-8c9b-4d53-9e63-2a4b3c7d8e9f";
    // After the record, each row gives the expected id, version, count and compatibility, with {}
    // for an absent value. The version has to fit 16 bits: 65535 is kept, while 70000 is dropped
    // instead of wrapping to 4464. One leading plus is accepted, but spaces, a second sign or a
    // hexadecimal prefix make the value unreadable. Keys match by exact case, so "V" set to "2"
    // does not make a host incompatible.
    const std::vector<Case> cases = {
        {"a host's record", {{"id", id}, {"v", "1"}, {"d", "2"}}, hostID, 1, 2, true},
        {"a lower-case id", {{"id", lowerID}}, hostID, {}, {}, true},
        {"an id without dashes", {{"id", "6F1C1D0E8C9B4D539E632A4B3C7D8E9F"}}, {}, {}, {}, true},
        {"an empty record", {}, {}, {}, {}, true},
        {"another version", {{"v", "2"}, {"d", "1"}}, {}, 2, 1, false},
        {"the largest version", {{"v", "65535"}}, {}, 65535, {}, false},
        {"a version beyond 16 bits", {{"v", "70000"}}, {}, {}, {}, true},
        {"a version that is no number", {{"v", "one"}, {"d", "2"}}, {}, {}, 2, true},
        {"an empty version", {{"v", ""}}, {}, {}, {}, true},
        {"a plus sign", {{"v", "+1"}}, {}, 1, {}, true},
        {"a negative version", {{"v", "-1"}}, {}, {}, {}, true},
        {"a sign alone", {{"v", "+"}, {"d", "-"}}, {}, {}, {}, true},
        {"two signs", {{"v", "+-1"}, {"d", "--2"}}, {}, {}, {}, true},
        {"spaces", {{"v", " 1"}, {"d", "2 "}}, {}, {}, {}, true},
        {"hexadecimal", {{"v", "0x1"}}, {}, {}, {}, true},
        {"leading zeros", {{"v", "001"}, {"d", "007"}}, {}, 1, 7, true},
        {"a negative count", {{"d", "-3"}}, {}, {}, -3, true},
        {"a fraction", {{"d", "2.0"}}, {}, {}, {}, true},
        {"the largest count", {{"d", std::to_string(int64Max)}}, {}, {}, int64Max, true},
        {"a count beyond 64 bits", {{"d", "9223372036854775808"}}, {}, {}, {}, true},
        {"the smallest count", {{"d", std::to_string(int64Min)}}, {}, {}, int64Min, true},
        {"a count below 64 bits", {{"d", "-9223372036854775809"}}, {}, {}, {}, true},
        {"keys of another case", {{"V", "2"}, {"D", "2"}, {"ID", id}}, {}, {}, {}, true},
    };
    for (const auto& c : cases) {
        // All rows share the expectations below, so the trace is what tells which row failed.
        SCOPED_TRACE(c.what);
        const Host host("Studio", serviceType, "local", c.txt);
        EXPECT_EQ(host.name, "Studio");
        EXPECT_EQ(host.id(), "Studio");
        EXPECT_EQ(host.endpoint, (HostBrowser::ServiceEndpoint{"Studio", serviceType, "local"}));
        EXPECT_EQ(host.hostID, c.hostID);
        EXPECT_EQ(host.protocolVersion, c.version);
        EXPECT_EQ(host.displayCount, c.displays);
        EXPECT_EQ(host.isCompatible(), c.compatible);
    }
}

// Studio is found on interfaces 2 and 3 with different records. The result is one host holding the
// values of the first, v 1 and d 2, with nothing merged in from the second.
TEST(HostListTest, OneHostPerNameAndTheFirstResultForANameWins) {
    const auto hosts = HostBrowser::hosts({
        result("Studio", 2, HostBrowser::TxtRecord{{"v", "1"}, {"d", "2"}}),
        result("Office", 2, HostBrowser::TxtRecord{{"d", "1"}}),
        result("Studio", 3, HostBrowser::TxtRecord{{"v", "2"}, {"d", "3"}}),
    });
    // An assertion rather than an expectation, because the next line indexes the list. Studio is
    // at index 1 since Office sorts before it.
    ASSERT_EQ(namesOf(hosts), (std::vector<std::string>{"Office", "Studio"}));
    EXPECT_EQ(hosts[1], Host("Studio", {"Studio", serviceType, "local"}, std::nullopt, 1, 2));
}

TEST(HostListTest, AResultWithoutATxtRecordStillGivesACompatibleHost) {
    const auto hosts = HostBrowser::hosts({result("Studio", 2, std::nullopt)});
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0], Host("Studio", {"Studio", serviceType, "local"}, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(hosts[0].isCompatible());
}

TEST(HostListTest, NoResultsGiveAnEmptyList) { EXPECT_TRUE(HostBrowser::hosts({}).empty()); }

// Feeds every order of discovery of each name set to hosts() and expects the same list each time,
// so the outcome cannot depend on which host answered first.
TEST(HostListTest, NamesAreListedAsFinderListsThemWhateverTheOrderOfDiscovery) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> listed;
    };
    // In the second set a plain character comparison would put "Studio 10" and "Studio 100" before
    // "studio 9"; by value the order is 9, 10, 100. The last set also shows that names differing
    // only in case stay two hosts and are not merged as duplicates.
    const std::vector<Case> cases = {
        // Case does not count, and runs of digits compare by their value.
        {{"mac 10", "Alpha", "Mac 2"}, {"Alpha", "Mac 2", "mac 10"}},
        {{"Studio 100", "studio 9", "Studio 10"}, {"studio 9", "Studio 10", "Studio 100"}},
        // Names that differ only in case still have one order.
        {{"studio", "Studio"}, {"Studio", "studio"}},
    };
    for (const auto& c : cases) {
        auto discovered = c.names;
        // std::next_permutation returns false once it wraps round to the sorted order, so the loop
        // covers every arrangement only when it starts from there: six for three names, two for a
        // pair.
        std::sort(discovered.begin(), discovered.end());
        do {
            std::vector<HostBrowser::Result> results;
            results.reserve(discovered.size());
            for (const auto& name : discovered) results.push_back(result(name, 2, HostBrowser::TxtRecord{}));
            EXPECT_EQ(namesOf(HostBrowser::hosts(results)), c.listed) << "found first: " << discovered.front();
        } while (std::next_permutation(discovered.begin(), discovered.end()));
    }
}

// The decision rests on the DNS service error's code. A system error for denied permission does
// not count, and neither does an error whose text merely says "denied".
TEST(HostBrowserErrorTest, OnlyAPolicyDenialMeansTheLocalNetworkIsDenied) {
    EXPECT_TRUE(HostBrowser::isLocalNetworkDenied(
        TransportError(DnsServiceError(DnsServiceError::Code::policyDenied, "Access denied"))));
    EXPECT_FALSE(HostBrowser::isLocalNetworkDenied(
        TransportError(DnsServiceError(DnsServiceError::Code::serviceNotRunning, "The Avahi daemon is not running"))));
    EXPECT_FALSE(
        HostBrowser::isLocalNetworkDenied(TransportError(DnsServiceError(DnsServiceError::Code::unknown, "Failure"))));
    EXPECT_FALSE(HostBrowser::isLocalNetworkDenied(
        TransportError(std::system_error(std::make_error_code(std::errc::permission_denied)))));
    EXPECT_FALSE(HostBrowser::isLocalNetworkDenied(TransportError(std::runtime_error("denied"))));
    // Pins the number behind the enumerator, so that renumbering the enum fails here.
    EXPECT_EQ(static_cast<std::int32_t>(DnsServiceError::Code::policyDenied), -65570);
}

using BrowserEvents = EventRecorder<HostBrowser::Event>;

// Gives each test its own Avahi namespace and keeps whatever the helpers start in the vectors
// below, so that TearDown can stop it even when a test ends early at a failed assertion.
class HostBrowserAvahiTest : public MessagingTest {
protected:
    // A skip or fatal failure inside create() returns only from create(), so it has to be checked
    // here before a daemon is started. The two virtual hooks are called from SetUp and not from a
    // constructor, where the overrides of derived fixtures would not yet apply.
    void SetUp() override {
        MessagingTest::SetUp();
        avahi_.create(refusesClients());
        if (IsSkipped() || HasFatalFailure()) return;
        if (startsDaemon()) startServingAvahi();
    }

    // Undoes SetUp from the inside out: browsers and advertisers are cancelled, the empty sync
    // calls let the queues finish what is still pending, and only then do the publishers, the
    // namespace and the base fixture go. GoogleTest runs this after a skipped or failed SetUp too,
    // when the vectors are empty.
    void TearDown() override {
        for (auto& browser : browsers_) browser->cancel();
        for (auto& advertiser : advertisers_) advertiser->cancel();
        serverQueue.sync([] {});
        clientQueue.sync([] {});
        for (auto& publisher : publishers_) stopProgram(publisher);
        avahi_.tearDown();
        MessagingTest::TearDown();
    }

    // Passed to create() before any daemon exists, so a derived fixture chooses the bus's
    // behaviour for the whole test.
    virtual bool refusesClients() const { return false; }
    // When false, SetUp stops after creating the namespace, and the test decides when the daemon
    // starts.
    virtual bool startsDaemon() const { return true; }

    // Starts the daemon and waits until clients can reach it, so a browser does not wait first.
    void startServingAvahi() {
        if (!isOnPath("dbus-send")) HELPER_MISSING() << "dbus-send is not installed";
        avahi_.startAvahi();
        ASSERT_TRUE(eventually([&] { return avahi_.isAvahiServing(); }, 30s)) << "the Avahi daemon does not serve";
    }

    // Events reach the recorder through clientQueue. The fixture keeps a reference to the browser,
    // so callers may ignore the return value and TearDown still cancels it.
    std::shared_ptr<HostBrowser> startBrowser(const std::shared_ptr<BrowserEvents>& events) {
        auto browser = HostBrowser::make(serviceType, clientQueue);
        browser->start(events->handler());
        browsers_.push_back(browser);
        return browser;
    }

    // A host advertised the way the host server does it.
    std::shared_ptr<MessageListener> advertiseHost(const std::string& name, const std::string& displays) {
        auto advertiser = MessageListener::make(std::nullopt, hostIdentity(), hostService(name, displays),
                                                MessageSession::defaultServiceClass, serverQueue);
        auto events = std::make_shared<ListenerEvents>();
        advertiser->start(events->handler());
        advertisers_.push_back(advertiser);
        return advertiser;
    }

    // The id and version are fixed and only the display count varies, so advertising the same name
    // again with another count changes a single TXT value.
    static MessageListener::Service hostService(const std::string& name, const std::string& displays) {
        return {name, serviceType, {{"id", hostID.string()}, {"v", "1"}, {"d", displays}}};
    }

    // A service published by Avahi's own tool, with the TXT entries given.
    void publish(const std::string& name, const std::vector<std::string>& txt) {
        // avahi-publish takes the name, type and port by position and reads what follows as TXT
        // entries, so those have to be appended last.
        std::vector<std::string> arguments{"avahi-publish", "-s", name, serviceType, "47820"};
        arguments.insert(arguments.end(), txt.begin(), txt.end());
        publishers_.push_back(spawnProgram(arguments));
        ASSERT_GT(publishers_.back(), 0);
    }

    // The first host list, in order of arrival, that `wanted` accepts.
    static std::optional<std::vector<Host>> listWhere(const BrowserEvents& events,
                                                      const std::function<bool(const std::vector<Host>&)>& wanted) {
        // Each poll rescans every list recorded so far, so the match may be an old list and not
        // the current one. A condition should therefore describe something that was not yet true
        // earlier in the test. After 30 seconds without a match the result stays empty, which
        // callers have to check before using it.
        std::optional<std::vector<Host>> found;
        eventually(
            [&] {
                for (const auto& list : events.all<HostBrowser::Hosts>()) {
                    if (wanted(list.hosts)) {
                        found = list.hosts;
                        return true;
                    }
                }
                return false;
            },
            30s);
        return found;
    }

    static std::function<bool(const std::vector<Host>&)> listing(const std::string& name) {
        // The name is captured by value because the returned function outlives the argument, often
        // a temporary made from a literal.
        return [name](const std::vector<Host>& hosts) {
            return std::any_of(hosts.begin(), hosts.end(), [&](const Host& host) { return host.name == name; });
        };
    }

    AvahiNamespace avahi_{privateSystemBusSocket()};
    std::vector<std::shared_ptr<HostBrowser>> browsers_;
    std::vector<std::shared_ptr<MessageListener>> advertisers_;
    std::vector<pid_t> publishers_;
};

// Follows one host through the browser's lists: it appears, its count goes from 2 to 3, and it
// disappears.
TEST_F(HostBrowserAvahiTest, FindsAHostWithItsTxtValuesFollowsItsChangesAndSeesItGo) {
    auto events = std::make_shared<BrowserEvents>();
    startBrowser(events);
    ASSERT_TRUE(events->waitFor<HostBrowser::Ready>(1, 30s));
    // Ready can be expected as the very first event, with no Waiting before it, because SetUp has
    // already waited for the daemon to serve.
    EXPECT_TRUE(std::holds_alternative<HostBrowser::Ready>(events->events().front()));

    auto host = advertiseHost("Amberglade Test", "2");
    const auto found = listWhere(*events, listing("Amberglade Test"));
    ASSERT_TRUE(found) << "the advertised host was not found";
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front(), Host("Amberglade Test", {"Amberglade Test", serviceType, "local"}, hostID, 1, 2));
    EXPECT_TRUE(found->front().isCompatible());

    host->advertise(hostService("Amberglade Test", "3"));
    // No earlier list can match, since the host was first advertised with a count of 2.
    const auto changed = listWhere(
        *events, [](const std::vector<Host>& hosts) { return hosts.size() == 1 && hosts.front().displayCount == 3; });
    ASSERT_TRUE(changed) << "the new display count was not seen";
    EXPECT_EQ(changed->front().hostID, hostID);

    // Counted before the cancellation so that the index below picks the first list after it: with
    // 2 lists so far, the test waits for a third and reads index 2.
    const auto listsBefore = events->all<HostBrowser::Hosts>().size();
    host->cancel();
    ASSERT_TRUE(events->waitFor<HostBrowser::Hosts>(listsBefore + 1, 30s));
    EXPECT_TRUE(events->all<HostBrowser::Hosts>()[listsBefore].hosts.empty());
    EXPECT_TRUE(events->all<HostBrowser::Waiting>().empty());
    EXPECT_TRUE(events->all<HostBrowser::Failed>().empty());
}

// Mixes a host advertised through MessageListener with two published by Avahi's tool, one with a
// partly unreadable record and one with no TXT entries.
TEST_F(HostBrowserAvahiTest, ListsSeveralHostsInFinderOrderWithWhatTheirRecordsSay) {
    if (!isOnPath("avahi-publish")) HELPER_MISSING() << "avahi-publish is not installed";
    auto events = std::make_shared<BrowserEvents>();
    startBrowser(events);
    advertiseHost("mac 10", "1");
    // Of two entries for one key the first counts.
    publish("Mac 2", {"v=2", "d=many", "id=not-a-uuid", "v=1"});
    publish("Alpha", {});

    // Hosts may turn up one at a time, so shorter lists are passed over until one holds all three.
    const auto all = listWhere(*events, [](const std::vector<Host>& hosts) { return hosts.size() == 3; });
    ASSERT_TRUE(all) << "not every host was found";
    EXPECT_EQ(namesOf(*all), (std::vector<std::string>{"Alpha", "Mac 2", "mac 10"}));
    EXPECT_EQ((*all)[0], Host("Alpha", {"Alpha", serviceType, "local"}, std::nullopt, std::nullopt, std::nullopt));
    // The version is 2 from the first "v" entry, which makes the host incompatible; "many" and
    // "not-a-uuid" cannot be read and leave the count and id absent.
    EXPECT_EQ((*all)[1], Host("Mac 2", {"Mac 2", serviceType, "local"}, std::nullopt, 2, std::nullopt));
    EXPECT_FALSE((*all)[1].isCompatible());
    EXPECT_EQ((*all)[2], Host("mac 10", {"mac 10", serviceType, "local"}, hostID, 1, 1));
}

// Leaves the daemon stopped after SetUp, so a browser can be started before there is anything to
// talk to.
class HostBrowserDaemonTest : public HostBrowserAvahiTest {
protected:
    bool startsDaemon() const override { return false; }
};

// The same error code arrives in two ways: as Waiting while the daemon has not started yet, and as
// Failed once a daemon that was in use goes away.
TEST_F(HostBrowserDaemonTest, WaitsForTheDaemonAndFailsWithoutItsHostsWhenItGoes) {
    auto events = std::make_shared<BrowserEvents>();
    startBrowser(events);
    ASSERT_TRUE(events->waitFor<HostBrowser::Waiting>(1, 30s));
    const auto waiting = events->all<HostBrowser::Waiting>().front().error;
    ASSERT_TRUE(waiting.as<DnsServiceError>());
    EXPECT_EQ(waiting.as<DnsServiceError>()->code, DnsServiceError::Code::serviceNotRunning);
    EXPECT_FALSE(HostBrowser::isLocalNetworkDenied(waiting));

    // Started without waiting for it to serve, because the browser already running has to notice
    // the daemon by itself and move from Waiting to Ready.
    avahi_.startAvahi();
    ASSERT_TRUE(events->waitFor<HostBrowser::Ready>(1, 30s));
    advertiseHost("Amberglade Test", "2");
    ASSERT_TRUE(listWhere(*events, listing("Amberglade Test")));

    const auto listsBefore = events->all<HostBrowser::Hosts>().size();
    avahi_.stopAvahi();
    ASSERT_TRUE(events->waitFor<HostBrowser::Failed>(1, 30s));
    const auto failed = events->all<HostBrowser::Failed>().front().error;
    ASSERT_TRUE(failed.as<DnsServiceError>());
    EXPECT_EQ(failed.as<DnsServiceError>()->code, DnsServiceError::Code::serviceNotRunning);
    // Exactly one more list may arrive, and it is empty, so nobody is left showing hosts that can
    // no longer be followed. As Failed must be the last event, that list comes before it.
    ASSERT_EQ(events->all<HostBrowser::Hosts>().size(), listsBefore + 1);
    EXPECT_TRUE(events->all<HostBrowser::Hosts>().back().hosts.empty());
    EXPECT_TRUE(std::holds_alternative<HostBrowser::Failed>(events->events().back()));
}

// The second browser is the control: once it has listed the new host, silence from the cancelled
// one means something, since the host could be discovered.
TEST_F(HostBrowserAvahiTest, ACancelledBrowserReportsNothingMoreAndLetsGoOfItsHandler) {
    auto cancelledEvents = std::make_shared<BrowserEvents>();
    auto watchingEvents = std::make_shared<BrowserEvents>();
    auto cancelled = startBrowser(cancelledEvents);
    startBrowser(watchingEvents);
    ASSERT_TRUE(cancelledEvents->waitFor<HostBrowser::Ready>(1, 30s));
    ASSERT_TRUE(watchingEvents->waitFor<HostBrowser::Ready>(1, 30s));

    cancelled->cancel();
    // Lets work already on the queue finish, so that the event count and the reference count below
    // are read after the cancellation has taken effect.
    clientQueue.sync([] {});
    const auto eventsBefore = cancelledEvents->events().size();
    // One reference means that only this test's own pointer is left; a handler still stored
    // somewhere would hold another.
    EXPECT_EQ(cancelledEvents.use_count(), 1) << "the handler is still held";

    advertiseHost("Amberglade Test", "2");
    ASSERT_TRUE(listWhere(*watchingEvents, listing("Amberglade Test")));
    // Drains the queue once more, so an event still on its way to the cancelled browser would be
    // recorded before the counts are compared.
    clientQueue.sync([] {});
    EXPECT_EQ(cancelledEvents->events().size(), eventsBefore);
}

// The daemon is still started and has to be serving before the test begins, so the failure comes
// from the refusal and not from a missing daemon, which would give Waiting instead.
class HostBrowserRefusedTest : public HostBrowserAvahiTest {
protected:
    bool refusesClients() const override { return true; }
};

// A refusal ends in Failed without Ready ever being reported, and its error is one that
// isLocalNetworkDenied recognises.
TEST_F(HostBrowserRefusedTest, ABusThatRefusesAvahiToThisUserIsALocalNetworkDenial) {
    auto events = std::make_shared<BrowserEvents>();
    startBrowser(events);
    ASSERT_TRUE(events->waitFor<HostBrowser::Failed>(1, 30s));
    EXPECT_TRUE(HostBrowser::isLocalNetworkDenied(events->all<HostBrowser::Failed>().front().error));
    EXPECT_TRUE(events->all<HostBrowser::Ready>().empty());
}

}  // namespace
}  // namespace amberglade::testing
