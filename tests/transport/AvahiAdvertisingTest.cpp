// Bonjour advertising against a real Avahi daemon that runs only inside a network namespace this
// test creates, on a veth pair whose two ends both stay in that namespace, with a private D-Bus.
// Nothing reaches the machine's own interfaces. Skipped where namespaces cannot be made.
#include "MessagingTestSupport.h"

#include "amberglade/protocol/WireProtocol.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace amberglade::testing {
namespace {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

bool run(const std::vector<std::string>& arguments) {
    const pid_t pid = spawn(arguments);
    if (pid < 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

bool onPath(const std::string& program) {
    return run({"sh", "-c", "command -v " + program + " >/dev/null"});
}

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
        for (const char* program : {"ip", "dbus-daemon", "avahi-daemon", "avahi-browse"}) {
            if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
        }
        const std::string suffix = std::to_string(getpid() % 100000);
        namespace_ = "agmsg" + suffix;
        ownEnd_ = "agm" + suffix + "a";
        if (geteuid() != 0 || !run({"ip", "netns", "add", namespace_})) {
            namespace_.clear();
            GTEST_SKIP() << "network namespaces cannot be made here";
        }
        const std::string peerEnd = "agm" + suffix + "b";
        const bool linked = run({"ip", "-n", namespace_, "link", "add", ownEnd_, "type", "veth", "peer", "name", peerEnd}) &&
                            run({"ip", "-n", namespace_, "addr", "add", "10.213.7.1/24", "dev", ownEnd_}) &&
                            run({"ip", "-n", namespace_, "addr", "add", "10.213.7.2/24", "dev", peerEnd}) &&
                            run({"ip", "-n", namespace_, "link", "set", ownEnd_, "multicast", "on", "up"}) &&
                            run({"ip", "-n", namespace_, "link", "set", peerEnd, "multicast", "on", "up"});
        if (!linked) GTEST_SKIP() << "the namespace's veth pair cannot be made";

        std::string pattern = (std::filesystem::temp_directory_path() / "amberglade-avahi-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        folder_ = pattern;
        writeConfigurations();

        std::filesystem::create_directories(busSocket().parent_path());
        dbus_ = spawn({"dbus-daemon", "--config-file=" + (folder_ / "dbus.conf").string(), "--nofork", "--nopidfile"});
        ASSERT_GT(dbus_, 0);
        if (!eventually([&] { return std::filesystem::exists(busSocket()); }, 10s)) {
            GTEST_SKIP() << "the private D-Bus did not start";
        }
    }

    static std::filesystem::path busSocket() { return privateSystemBusSocket(); }

    void TearDown() override {
        for (auto& other : others_) other->cancel();
        if (listener) listener->cancel();
        serverQueue.sync([] {});  // the advertisers are gone once the cancels ran
        stop(avahi_);
        stop(dbus_);
        if (!namespace_.empty()) run({"ip", "netns", "del", namespace_});
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
        std::filesystem::remove_all(busSocket().parent_path());
        MessagingTest::TearDown();
    }

    void writeConfigurations() {
        std::ofstream(folder_ / "dbus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << busSocket().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
        std::ofstream(folder_ / "avahi.conf") << "[server]\nhost-name=amberglade-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                                              << "allow-interfaces=" << ownEnd_ << "\nenable-dbus=yes\n"
                                              << "[wide-area]\nenable-wide-area=no\n"
                                              << "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                                              << "[reflector]\nenable-reflector=no\n";
    }

    // The daemon keeps its pid file in a fixed place, so it gets a private one in its own mount namespace.
    void startAvahi() {
        avahi_ = spawn({"ip", "netns", "exec", namespace_, "sh", "-c",
                        "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                        "exec avahi-daemon --no-drop-root --no-chroot -f " +
                            (folder_ / "avahi.conf").string()});
        ASSERT_GT(avahi_, 0);
    }

    // The resolved line avahi-browse prints for this service name, once it shows `txt`.
    std::string browsed(const std::string& name, const std::string& txt) {
        std::string found;
        eventually(
            [&] {
                std::istringstream lines(capture("avahi-browse -rpt " + std::string(WireProtocol::serviceType) + " 2>/dev/null"));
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
        return {"Amberglade Test", std::string(WireProtocol::serviceType),
                {{"id", "6F1C1D0E-8C9B-4D53-9E63-2A4B3C7D8E9F"}, {"v", "1"}, {"d", displays}}};
    }

    std::shared_ptr<MessageListener> startAdvertising(const std::shared_ptr<ListenerEvents>& events) {
        auto started = std::make_shared<MessageListener>(std::nullopt, hostIdentity(), service("2"),
                                                         MessageSession::defaultServiceClass, serverQueue);
        started->start(events->handler());
        return started;
    }

    std::string namespace_;
    std::string ownEnd_;
    std::filesystem::path folder_;
    pid_t dbus_ = -1;
    pid_t avahi_ = -1;
    std::vector<std::shared_ptr<MessageListener>> others_;
};

TEST_F(AvahiAdvertisingTest, TheServiceIsAdvertisedWithItsTxtKeysOnceTheDaemonAppears) {
    listener = startAdvertising(listenerEvents);
    ASSERT_TRUE(listenerEvents->waitFor<MessageListener::Ready>());
    const auto listenPort = listenerEvents->all<MessageListener::Ready>().front().port;
    ASSERT_TRUE(eventually([] {
        for (const auto& record : Log::recorded()) {
            if (record.category == "Discovery") return true;
        }
        return false;
    }));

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

    std::size_t waits = 0;
    for (const auto& record : Log::recorded()) waits += record.category == "Discovery" ? 1 : 0;
    EXPECT_EQ(waits, 1u) << "a missing daemon is logged once";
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

}  // namespace
}  // namespace amberglade::testing
