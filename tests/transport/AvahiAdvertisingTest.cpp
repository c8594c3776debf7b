// Bonjour advertising against a real Avahi daemon that runs only inside a network namespace this
// test creates, on a veth pair whose two ends both stay in that namespace, with a private D-Bus.
// Nothing reaches the machine's own interfaces. Skipped where namespaces cannot be made.
#include "AvahiNamespace.h"
#include "HelperMissing.h"
#include "MessagingTestSupport.h"
#include "ScopedEnvironment.h"

#include "amberglade/protocol/WireProtocol.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <thread>

namespace amberglade::testing {

using namespace amberglade::transport;

namespace {

using namespace std::chrono_literals;

std::string capture(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    return output;
}

// A service name as avahi-browse prints it in parsable form: other than letters, digits, '-' and
// '_', characters appear as \ddd in decimal.
std::string browseForm(const std::string& name) {
    std::string escaped;
    for (const unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            escaped += static_cast<char>(c);
        } else if (c == '.' || c == '\\') {
            escaped += std::string("\\") + static_cast<char>(c);
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\%03u", c);
            escaped += code;
        }
    }
    return escaped;
}

class AvahiAdvertisingTest : public MessagingTest {
protected:
    void SetUp() override {
        MessagingTest::SetUp();
        if (!isOnPath("avahi-browse")) HELPER_MISSING() << "avahi-browse is not installed";
        avahi_.create();
    }

    void TearDown() override {
        for (auto& other : others_) other->cancel();
        if (listener) listener->cancel();
        serverQueue.sync([] {});  // the advertisers are gone once the cancels ran
        avahi_.tearDown();
        MessagingTest::TearDown();
    }

    void startAvahi() { avahi_.startAvahi(); }

    // The resolved line avahi-browse prints for this service name, once it shows `txt`.
    std::string browsed(const std::string& name, const std::string& txt) {
        std::string found;
        eventually(
            [&] {
                std::istringstream lines(
                    capture("avahi-browse -rpt " + std::string(WireProtocol::serviceType) + " 2>/dev/null"));
                for (std::string line; std::getline(lines, line);) {
                    if (line.rfind("=;", 0) == 0 && line.find(";" + browseForm(name) + ";") != std::string::npos &&
                        line.find(txt) != std::string::npos) {
                        found = line;
                        return true;
                    }
                }
                std::this_thread::sleep_for(200ms);
                return false;
            },
            20s);
        return found;
    }

    MessageListener::Service service(const std::string& displays) const {
        return {"Amberglade Test",
                std::string(WireProtocol::serviceType),
                {{"id", "6F1C1D0E-8C9B-4D53-9E63-2A4B3C7D8E9F"}, {"v", "1"}, {"d", displays}}};
    }

    std::shared_ptr<MessageListener> startAdvertising(const std::shared_ptr<ListenerEvents>& events) {
        auto started = MessageListener::make(std::nullopt, hostIdentity(), service("2"),
                                             MessageSession::defaultServiceClass, serverQueue);
        started->start(events->handler());
        return started;
    }

    std::vector<std::string> discoveryLog() const {
        std::vector<std::string> lines;
        for (const auto& record : Log::recorded()) {
            if (record.category == "Discovery") lines.push_back(record.message);
        }
        return lines;
    }

    AvahiNamespace avahi_{privateSystemBusSocket()};
    std::vector<std::shared_ptr<MessageListener>> others_;
};

TEST_F(AvahiAdvertisingTest, TheServiceIsAdvertisedWithItsTxtKeysOnceTheDaemonAppears) {
    listener = startAdvertising(listenerEvents);
    ASSERT_TRUE(listenerEvents->waitFor<MessageListener::Ready>());
    const auto listenPort = listenerEvents->all<MessageListener::Ready>().front().port;
    ASSERT_TRUE(eventually([this] { return !discoveryLog().empty(); }));
    EXPECT_EQ(discoveryLog(), std::vector<std::string>{"The Avahi daemon is not running, so nothing announces this "
                                                       "computer on the local network until it starts"});

    startAvahi();
    ASSERT_TRUE(listenerEvents->waitFor<MessageListener::Advertised>(1, 30s));
    EXPECT_EQ(listenerEvents->all<MessageListener::Advertised>().front().name, "Amberglade Test");
    const std::string line = browsed("Amberglade Test", "\"d=2\"");
    ASSERT_FALSE(line.empty()) << "avahi-browse does not show the service";
    EXPECT_NE(line.find(";" + std::to_string(listenPort) + ";"), std::string::npos) << line;
    EXPECT_NE(line.find("\"v=1\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"id=6F1C1D0E-8C9B-4D53-9E63-2A4B3C7D8E9F\""), std::string::npos) << line;

    listener->advertise(service("3"));
    ASSERT_TRUE(listenerEvents->waitFor<MessageListener::Advertised>(2, 30s));
    EXPECT_EQ(listenerEvents->all<MessageListener::Advertised>().back().name, "Amberglade Test");
    EXPECT_FALSE(browsed("Amberglade Test", "\"d=3\"").empty()) << "the new TXT record is not shown";

    EXPECT_EQ(discoveryLog().size(), 1u) << "a missing daemon is logged once";
}

// Without a bus to reach the daemon through, the log says so, as the setup checklist's Local Network
// row does, rather than Avahi's "Daemon not running". libdbus reads the bus's address once per
// process, so the test points it nowhere before the first connection.
TEST_F(AvahiAdvertisingTest, WithoutASystemBusTheLogSaysSo) {
    ScopedEnvironment noBus("DBUS_SYSTEM_BUS_ADDRESS",
                            "unix:path=" + (std::filesystem::temp_directory_path() / "amberglade-no-bus").string());
    listener = startAdvertising(listenerEvents);
    ASSERT_TRUE(listenerEvents->waitFor<MessageListener::Ready>());
    std::vector<std::string> logged;
    ASSERT_TRUE(eventually([&] { return !(logged = discoveryLog()).empty(); }));
    EXPECT_EQ(logged,
              std::vector<std::string>{
                  "Can't reach the system bus (D-Bus), so nothing announces this computer on the local network"});
}

TEST_F(AvahiAdvertisingTest, ANameTakenByAnotherServiceGetsAvahisAlternative) {
    startAvahi();
    listener = startAdvertising(listenerEvents);
    ASSERT_TRUE(listenerEvents->waitFor<MessageListener::Advertised>(1, 30s));

    auto secondEvents = std::make_shared<ListenerEvents>();
    others_.push_back(startAdvertising(secondEvents));
    ASSERT_TRUE(secondEvents->waitFor<MessageListener::Advertised>(1, 30s));
    EXPECT_EQ(secondEvents->all<MessageListener::Advertised>().front().name, "Amberglade Test #2");
    EXPECT_FALSE(browsed("Amberglade Test #2", "\"d=2\"").empty());
}

TEST_F(AvahiAdvertisingTest, TheServiceComesBackAfterTheDaemonRestarts) {
    startAvahi();
    listener = startAdvertising(listenerEvents);
    ASSERT_TRUE(listenerEvents->waitFor<MessageListener::Advertised>(1, 30s));

    avahi_.stopAvahi();
    startAvahi();
    ASSERT_TRUE(listenerEvents->waitFor<MessageListener::Advertised>(2, 30s));
    EXPECT_FALSE(browsed("Amberglade Test", "\"d=2\"").empty()) << "the service is not advertised again";
}

}  // namespace
}  // namespace amberglade::testing
