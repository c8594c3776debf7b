/*
 * Runs a Python script as the rendezvous service and drives it over JSON lines: commands go to its
 * stdin, events come back on its stdout. start makes the certificates, spawns the script, starts
 * the reader thread and waits for the port. The reader appends events to a list guarded by mutex_,
 * from which waitFor takes each event at most once, while events, count and requests see taken
 * ones too. Most commands carry an id and block until the event that answers it.
 */
#include "FakeRendezvous.h"

#include "ChildProcess.h"
#include "amberglade/core/Base64.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

extern char** environ;

namespace amberglade::testing {
namespace {

using nlohmann::json;

// An absolute path, so that the interpreter isAvailable checks for its modules is the same one
// start runs.
constexpr const char* python = "/usr/bin/python3";
// How long the destructor lets the script end by itself before it calls endProcess.
constexpr auto exitWait = std::chrono::seconds(2);
// Python and aiohttp take long to load on a busy machine; a script that dies ends the wait at once.
constexpr auto startWait = std::chrono::seconds(60);

// A file that cannot be opened gives empty text. A log of 3500 bytes comes back as "..." and its
// last 3000, where the error that ended a program usually stands.
std::string tailOf(const std::string& path) {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    constexpr std::size_t shown = 3000;
    return text.size() > shown ? "..." + text.substr(text.size() - shown) : text;
}

// Gives the pid once the child has ended and been reaped, 0 when WNOHANG is set and it still runs,
// and -1 on an error. A signal that interrupts the wait does not count as an error.
pid_t waitForExit(pid_t pid, int options) {
    pid_t result;
    do {
        result = ::waitpid(pid, nullptr, options);
    } while (result < 0 && errno == EINTR);
    return result;
}

// The name is written as it is into the openssl configuration and into a /CN= subject, where a
// line break, comma or slash would change the meaning. 253 characters is the longest a DNS name
// can be.
bool isServerName(const std::string& name) {
    return !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

// A test authority, and a server certificate it signs for `serverName` and `address`, and a
// second authority that signs nothing. All keys P-256. False with the reason in `whyNot`.
bool makeCertificates(const std::string& folder, const std::string& serverName, const std::string& address,
                      std::string& whyNot) {
    const std::string config = folder + "/openssl.cnf";
    {
        std::ofstream file(config);
        // One file serves the requests and the signing. req wants a subject section even though
        // -subj replaces what it says, hence the unused name. The server certificate names both
        // the DNS name and the address, so a client may connect by either. Its authority key
        // identifier is copied from the authority's subject key identifier, so that line in the
        // authority section has to stay.
        file << "[req]\n"
                "distinguished_name = subject\n"
                "prompt = no\n"
                "[subject]\n"
                "CN = unused\n"
                "[authority]\n"
                "basicConstraints = critical, CA:TRUE\n"
                "keyUsage = critical, keyCertSign, cRLSign\n"
                "subjectKeyIdentifier = hash\n"
                "[server]\n"
                "basicConstraints = critical, CA:FALSE\n"
                "keyUsage = critical, digitalSignature\n"
                "extendedKeyUsage = serverAuth\n"
                "subjectAltName = DNS:"
             << serverName << ", IP:" << address
             << "\n"
                "subjectKeyIdentifier = hash\n"
                "authorityKeyIdentifier = keyid:always\n";
        if (!file) {
            whyNot = "could not write " + config;
            return false;
        }
    }
    const std::string log = folder + "/openssl.log";
    // Only builds the command line; the loop below runs it.
    auto newKey = [&](const std::string& name) {
        return std::vector<std::string>{"openssl", "genpkey",          "-algorithm",
                                        "EC",      "-pkeyopt",         "ec_paramgen_curve:P-256",
                                        "-out",    folder + "/" + name};
    };
    // Reads the key file of the same name, so the matching newKey step has to come earlier in the
    // list.
    auto newAuthority = [&](const std::string& name, const std::string& commonName) {
        return std::vector<std::string>{"openssl",
                                        "req",
                                        "-x509",
                                        "-new",
                                        "-config",
                                        config,
                                        "-extensions",
                                        "authority",
                                        "-key",
                                        folder + "/" + name + ".key",
                                        "-subj",
                                        "/CN=" + commonName,
                                        "-days",
                                        "7",
                                        "-sha256",
                                        "-out",
                                        folder + "/" + name + ".pem"};
    };
    // The order matters, as steps read files that earlier ones wrote: ca.key and ca.pem, then
    // server.key, server.csr and last server.pem. The extensions are given again at signing
    // because the request itself carries none.
    const std::vector<std::vector<std::string>> steps{
        newKey("ca.key"),
        newAuthority("ca", "Amberglade Test Rendezvous CA"),
        newKey("foreign-ca.key"),
        newAuthority("foreign-ca", "Amberglade Foreign Test CA"),
        newKey("server.key"),
        {"openssl", "req", "-new", "-config", config, "-key", folder + "/server.key", "-subj", "/CN=" + serverName,
         "-out", folder + "/server.csr"},
        {"openssl",
         "x509",
         "-req",
         "-in",
         folder + "/server.csr",
         "-CA",
         folder + "/ca.pem",
         "-CAkey",
         folder + "/ca.key",
         "-set_serial",
         "2",
         "-days",
         "7",
         "-sha256",
         "-extfile",
         config,
         "-extensions",
         "server",
         "-out",
         folder + "/server.pem"},
    };
    for (const auto& step : steps) {
        if (!runToEnd(step, log)) {
            // step[1] is the openssl subcommand, such as genpkey or x509.
            whyNot = "openssl " + step[1] + " failed; its output:\n" + tailOf(log);
            return false;
        }
    }
    return true;
}

}  // namespace

bool FakeRendezvous::isAvailable(std::string& whyNot) {
    // Worked out on the first call and kept for the life of the process, as trying the imports
    // means starting Python. An empty text means that nothing is missing.
    static const std::string missing = [] {
        if (::access(python, X_OK) != 0) return std::string(python) + " is not installed";
        if (!isExecutableOnPath("openssl")) return std::string("openssl is not on PATH");
        if (!runToEnd({python, "-c", "import aiohttp, cryptography"})) {
            return std::string("python3-aiohttp or python3-cryptography is not installed");
        }
        return std::string();
    }();
    whyNot = missing;
    return missing.empty();
}

std::unique_ptr<FakeRendezvous> FakeRendezvous::start(std::string& whyNot, Options options) {
    if (!isAvailable(whyNot)) return nullptr;
    if (!isServerName(options.serverName)) {
        whyNot = "server name \"" + options.serverName + "\" is not a DNS name";
        return nullptr;
    }
    // Only the check matters and the parsed value is dropped. The text itself goes into the
    // certificate and to the script, so a host name would not do.
    in_addr parsed{};
    if (::inet_pton(AF_INET, options.address.c_str(), &parsed) != 1) {
        whyNot = "\"" + options.address + "\" is not an IPv4 address";
        return nullptr;
    }
    // mkdtemp replaces the six X characters in place, so the string must be writable and
    // afterwards holds the folder's real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "amberglade-rendezvous-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        whyNot = "no temporary directory";
        return nullptr;
    }
    // Made first, so that the folder (and later the process) goes on every failure below.
    std::unique_ptr<FakeRendezvous> service(new FakeRendezvous(pattern, options.serverName));
    const std::string& folder = service->folder_;
    if (!makeCertificates(folder, options.serverName, options.address, whyNot)) return nullptr;
    service->caFile_ = folder + "/ca.pem";
    service->foreignCaFile_ = folder + "/foreign-ca.pem";

    // stdin is a socket rather than a pipe so that writing to a script that died fails with EPIPE
    // (MSG_NOSIGNAL) instead of killing the test with SIGPIPE. Both ends are close-on-exec so that
    // programs other threads start meanwhile do not keep them open.
    int commands[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
        whyNot = "socketpair failed";
        return nullptr;
    }
    int events[2];
    // Until the two descriptors are handed to the service below, its destructor does not know of
    // them, so a failure here has to close the socket pair by hand.
    if (::pipe2(events, O_CLOEXEC) != 0) {
        ::close(commands[0]);
        ::close(commands[1]);
        whyNot = "pipe2 failed";
        return nullptr;
    }
    // From here the destructor closes the parent's ends. The script's ends stay local and are
    // closed right after the spawn.
    service->commandsFd_ = commands[0];
    service->eventsFd_ = events[0];

    // The launcher's words come first, so argv[0] is its program when there is one and Python
    // otherwise.
    std::vector<std::string> arguments = options.launcher;
    for (const std::string& argument :
         {std::string(python), std::string(FAKE_RENDEZVOUS_SCRIPT), std::string("--cert"), folder + "/server.pem",
          std::string("--key"), folder + "/server.key", std::string("--address"), options.address}) {
        arguments.push_back(argument);
    }
    auto argv = argumentVector(arguments);
    const std::string stderrPath = folder + "/stderr.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 are not close-on-exec, so the script keeps them as stdin and stdout
    // while the original descriptors vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, commands[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, events[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, which is why strerror gets
    // the result.
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent must also let go of the script's ends: while it held events[1] open itself,
    // readEvents would never see the end of the stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[1]);
    ::close(events[1]);
    if (failed != 0) {
        whyNot = std::string("could not start ") + python + ": " + std::strerror(failed);
        return nullptr;
    }
    service->pid_ = pid;
    // The raw pointer stays valid because the destructor joins the thread before any member goes,
    // and the object stays at one address behind its unique_ptr.
    service->reader_ = std::thread([raw = service.get()] { raw->readEvents(); });

    // No port is passed to the script, so this event is the only way to learn which one it listens
    // on. The wait also consumes the event, so later calls will not find it.
    const auto listening = service->waitFor("listening", startWait);
    if (!listening || !listening->contains("port") || !(*listening)["port"].is_number_unsigned()) {
        whyNot = "fake_rendezvous.py did not report its port; its stderr:\n" + service->log();
        return nullptr;
    }
    service->port_ = (*listening)["port"].get<std::uint16_t>();
    return service;
}

FakeRendezvous::FakeRendezvous(std::string folder, std::string serverName)
    : folder_(std::move(folder)), serverName_(std::move(serverName)) {}

// The order matters: closing stdin lets the script end, its end lets the reader finish, and only
// then may the descriptor the reader uses be closed. The folder goes last because the script's log
// is in it. The checks skip whatever a failed start never reached.
FakeRendezvous::~FakeRendezvous() {
    // The script ends by itself when its stdin does.
    if (commandsFd_ >= 0) ::close(commandsFd_);
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + exitWait;
        bool ended = false;
        // Polls every 10 ms for up to two seconds. A result equal to pid_ means the child is
        // reaped, so endProcess must not be called for it afterwards.
        while (!(ended = waitForExit(pid_, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) endProcess(pid_);
    }
    // Reaches the end of the script's stdout now that the script is gone.
    if (reader_.joinable()) reader_.join();
    if (eventsFd_ >= 0) ::close(eventsFd_);
    // With an error code remove_all reports a failure instead of throwing, and an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void FakeRendezvous::readEvents() {
    // Holds the start of a line whose end has not been read yet. If a read ends in the middle of a
    // second event, the first is delivered and the rest waits here for the next read.
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(eventsFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero is the end of the script's stdout and a negative value a read error; both end the
        // thread.
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        std::vector<json> parsed;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = pending.substr(start, end - start);
            json event = json::parse(line, nullptr, false);
            // Bad lines stay visible as events instead of throwing on this thread. Valid JSON such
            // as 7 is wrapped too, because the matchers call value(), which throws on anything but
            // an object.
            if (event.is_discarded() || !event.is_object()) event = json{{"event", "unreadable"}, {"line", line}};
            parsed.push_back(std::move(event));
        }
        pending.erase(0, start);
        if (parsed.empty()) continue;
        {
            // Parsing is done before the lock is taken, so waiting threads are held up only for
            // the append. events_ and taken_ must grow together, as waitFor uses one index for
            // both.
            const std::lock_guard lock(mutex_);
            for (auto& event : parsed) {
                events_.push_back(std::move(event));
                taken_.push_back(false);
            }
        }
        arrived_.notify_all();
    }
    {
        // Set under the lock so that a waiter cannot test ended_, find it false and then miss the
        // notification before it sleeps.
        const std::lock_guard lock(mutex_);
        ended_ = true;
    }
    arrived_.notify_all();
}

// Takes the oldest untaken event that matches, including one that arrived before the call. The
// matcher runs with mutex_ held, so it must not call methods of this object that lock it.
std::optional<json> FakeRendezvous::waitFor(const std::function<bool(const json&)>& matches,
                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;
    for (;;) {
        // Events before `checked` did not match, or were taken, when last looked at; taking only
        // ever grows, so they need no second look.
        for (; checked < events_.size(); ++checked) {
            if (!taken_[checked] && matches(events_[checked])) {
                // Marked rather than removed, so that two waits for the same name get two
                // different events while count still sees both.
                taken_[checked] = true;
                return events_[checked];
            }
        }
        // Tested after the scan, so events the script wrote before it ended are still found.
        if (ended_) return std::nullopt;
        // A timeout counts only if nothing new came in. With 3 events checked and 4 in the list,
        // the loop looks at the fourth before giving up.
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && checked == events_.size()) {
            return std::nullopt;
        }
    }
}

std::optional<json> FakeRendezvous::waitFor(const std::string& event, std::chrono::milliseconds timeout) {
    return waitFor([&event](const json& candidate) { return candidate.value("event", "") == event; }, timeout);
}

std::vector<json> FakeRendezvous::events() const {
    const std::lock_guard lock(mutex_);
    return events_;
}

// Counts events since the start, whether or not a waitFor has taken them.
std::size_t FakeRendezvous::count(const std::string& event) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&event](const json& candidate) {
        return candidate.value("event", "") == event;
    }));
}

std::string FakeRendezvous::log() const { return tailOf(folder_ + "/stderr.log"); }

// Gives the script's done or error event for this command, or none when it cannot be written or no
// answer comes in time.
std::optional<json> FakeRendezvous::tryCommand(json command, std::chrono::milliseconds timeout) {
    std::uint64_t id;
    {
        const std::lock_guard lock(mutex_);
        id = nextCommandID_++;
    }
    command["id"] = id;
    const std::string line = command.dump() + "\n";
    {
        // One writer at a time, so that the lines of two threads do not interleave.
        const std::lock_guard lock(writing_);
        std::size_t sent = 0;
        // The socket may accept only part of a long line, so the rest is sent in further rounds.
        while (sent < line.size()) {
            const ssize_t wrote = ::send(commandsFd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR) continue;
            // The script has closed its end, so there is no answer to wait for.
            if (wrote <= 0) return std::nullopt;
            sent += static_cast<std::size_t>(wrote);
        }
    }
    // Matching the id keeps the answers of two threads apart, and a late answer to a command that
    // timed out cannot pass for this one's.
    return waitFor(
        [id](const json& event) {
            const auto name = event.value("event", "");
            return (name == "done" || name == "error") && event.contains("id") && event["id"] == id;
        },
        timeout);
}

bool FakeRendezvous::command(json command) {
    // Read before the command is moved away, for the failure messages below.
    const std::string name = command.value("cmd", "");
    const auto reply = tryCommand(std::move(command));
    if (!reply) {
        // Records a failure without ending the test; a caller that cannot go on has to check the
        // result.
        ADD_FAILURE() << "fake rendezvous: no answer to \"" << name << "\"; its stderr:\n" << log();
        return false;
    }
    if (reply->value("event", "") != "done") {
        ADD_FAILURE() << "fake rendezvous: \"" << name << "\" failed: " << reply->value("why", reply->dump());
        return false;
    }
    return true;
}

// A connection of 0 or less leaves the key out, and the choice is then the script's.
bool FakeRendezvous::simpleCommand(json command, int connection) {
    if (connection > 0) command["connection"] = connection;
    // The parameter hides the method of the same name, hence this->.
    return this->command(std::move(command));
}

bool FakeRendezvous::send(const std::string& text, int connection) {
    return simpleCommand({{"cmd", "send"}, {"text", text}}, connection);
}

bool FakeRendezvous::sendBinary(ByteView bytes, int connection) {
    // JSON strings hold text, so arbitrary bytes travel as Base64.
    return simpleCommand({{"cmd", "sendBinary"}, {"base64", Base64::encode(bytes)}}, connection);
}

bool FakeRendezvous::close(const std::string& reason, int code, int connection) {
    return simpleCommand({{"cmd", "close"}, {"reason", reason}, {"code", code}}, connection);
}

bool FakeRendezvous::drop(int connection) { return simpleCommand({{"cmd", "drop"}}, connection); }

// Builds the frame's text only; send delivers it.
std::string FakeRendezvous::offerFrame(const std::string& id, ByteView sender, ByteView payload) {
    return json{{"type", "offer"},
                {"id", id},
                {"sender", Base64Url::encode(sender, false)},
                {"payload", Base64Url::encode(payload, false)}}
        .dump();
}

bool FakeRendezvous::stopReading(int connection) { return simpleCommand({{"cmd", "stopReading"}}, connection); }

bool FakeRendezvous::breakProtocol(ByteView raw, int connection) {
    return simpleCommand({{"cmd", "breakProtocol"}, {"base64", Base64::encode(raw)}}, connection);
}

bool FakeRendezvous::answerPings(bool on) { return command({{"cmd", "answerPings"}, {"on", on}}); }

bool FakeRendezvous::autoRegister(bool on) { return command({{"cmd", "autoRegister"}, {"on", on}}); }

bool FakeRendezvous::setNonce(const std::string& base64url) {
    json request{{"cmd", "nonce"}};
    // An empty argument is sent as JSON null, not as an empty string.
    request["base64url"] = base64url.empty() ? json(nullptr) : json(base64url);
    return command(std::move(request));
}

bool FakeRendezvous::challenge(int connection) { return simpleCommand({{"cmd", "challenge"}}, connection); }

bool FakeRendezvous::reply(const std::string& endpoint, int status, const std::string& body, int times) {
    return command({{"cmd", "reply"}, {"endpoint", endpoint}, {"status", status}, {"body", body}, {"times", times}});
}

std::optional<json> FakeRendezvous::waitForSent(const std::string& type, std::chrono::milliseconds timeout) {
    // Takes the first message event whose text is a JSON object of the given type. Text that is
    // not JSON does not match and stays in the list for other waits.
    const auto event = waitFor(
        [&](const json& candidate) {
            if (candidate["event"] != "message") return false;
            const auto message = json::parse(candidate["text"].get<std::string>(), nullptr, false);
            return message.is_object() && message.value("type", "") == type;
        },
        timeout);
    if (!event) return std::nullopt;
    // Cannot fail on syntax, since the matcher has already parsed the same text.
    return json::parse((*event)["text"].get<std::string>());
}

bool FakeRendezvous::answerRelayRequests(const json& body) { return command({{"cmd", "relay"}, {"answer", body}}); }

// Counts the http events for this endpoint since the start, taken or not, so a test can compare
// the number before and after a step.
std::size_t FakeRendezvous::requests(const std::string& endpoint) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&endpoint](const json& event) {
        return event.value("event", "") == "http" && event.value("endpoint", "") == endpoint;
    }));
}

}  // namespace amberglade::testing
