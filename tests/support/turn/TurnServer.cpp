/*
 * Runs a turnserver process on loopback for tests and owns it until the object is destroyed.
 * Starting picks a block of free ports, makes a temporary folder, spawns the program with its
 * output in a log there, and waits for a STUN answer. Ports are only probed, not reserved, so a
 * server that ends or stays silent is dropped and another block is tried. Destruction ends the
 * process and removes the folder.
 */
#include "TurnServer.h"

#include "ChildProcess.h"
#include "StunProbe.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

// POSIX leaves it to the program to declare this; the spawned server inherits the whole
// environment through it.
extern char** environ;

namespace amberglade::testing {
namespace {

using connectivity::TransportAddress;

constexpr int attemptsToStart = 3;
const Bytes loopbackIP{127, 0, 0, 1};

// Whether 127.0.0.1:`port` can be bound right now with a socket of `type`.
bool isFree(int type, std::uint16_t port) {
    // Close-on-exec keeps a child spawned by another thread at this moment from inheriting the
    // socket and holding the port.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage storage{};
    const socklen_t length = TransportAddress{loopbackIP, port}.toSocketAddress(storage);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    ::close(fd);
    return bound;
}

// The listening port, followed by the relay ports, all free right now. Below the usual ephemeral
// range, so that sockets numbered by the system are unlikely to take them meanwhile.
std::optional<std::uint16_t> freePortBlock() {
    std::random_device random;
    // The upper bound leaves room for the relay ports under 32000. If relayPortCount were 10, the
    // highest listening port would be 31989 and its last relay port 31999.
    std::uniform_int_distribution<int> first(20000, 32000 - 1 - TurnServer::relayPortCount);
    for (int tries = 0; tries < 100; ++tries) {
        const auto listening = static_cast<std::uint16_t>(first(random));
        // The listening port must be free for both TCP and UDP, the relay ports for UDP only.
        // Offset 0 is the listening port itself, hence the loop runs up to and including
        // relayPortCount.
        bool free = isFree(SOCK_STREAM, listening);
        for (int offset = 0; free && offset <= TurnServer::relayPortCount; ++offset) {
            free = isFree(SOCK_DGRAM, static_cast<std::uint16_t>(listening + offset));
        }
        if (free) return listening;
    }
    return std::nullopt;
}

// Starts a program found on PATH with its output going to `logPath`; -1 when it could not start.
pid_t spawnLogging(const std::vector<std::string>& arguments, const std::string& logPath) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // These pointers borrow from arguments, which must stay unchanged until the spawn call
    // returns. The cast only fits the parameter type of posix_spawnp.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in order in the child: stdout is opened on the log first, so stderr copied
    // from it lands in the same file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno. Some systems report a program
    // that could not be executed only by the child's exit; awaitStunAnswer then sees it as ended.
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

std::string logOf(const std::string& path) {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    constexpr std::size_t shown = 3000;
    // Keeps the end of a long log, where the reason for a failure tends to be: of 3500 bytes, the
    // first 500 give way to the dots. A file that cannot be opened gives an empty text.
    return text.size() > shown ? "..." + text.substr(text.size() - shown) : text;
}

}  // namespace

std::vector<std::string> TurnServer::commandLine(const std::string& ip, std::uint16_t listeningPort,
                                                 std::uint16_t firstRelayPort, std::uint16_t lastRelayPort,
                                                 const std::string& folder) {
    // The log goes to stdout so that spawnLogging's redirection catches it. The pid file and user
    // database sit in the server's own folder, so servers do not share them and they vanish with
    // it.
    return {"turnserver",
            "-n",
            "--no-cli",
            "--listening-ip",
            ip,
            "--relay-ip",
            ip,
            "--listening-port",
            std::to_string(listeningPort),
            "--min-port",
            std::to_string(firstRelayPort),
            "--max-port",
            std::to_string(lastRelayPort),
            "--lt-cred-mech",
            "--user",
            std::string(username) + ":" + password,
            "--realm",
            realm,
            "--no-tls",
            "--no-dtls",
            "--log-file",
            "stdout",
            "--simple-log",
            "--pidfile",
            folder + "/turn.pid",
            "--userdb",
            folder + "/turndb"};
}

bool TurnServer::isInstalled() { return isExecutableOnPath("turnserver"); }

// Returns a server that has already answered, or null with the reason in whyNot. Judge success by
// the pointer: whyNot may hold the text of an earlier attempt although a later one succeeded.
std::unique_ptr<TurnServer> TurnServer::start(std::string& whyNot, const std::vector<std::string>& extraArguments) {
    if (!isInstalled()) {
        whyNot = "turnserver is not installed";
        return nullptr;
    }
    // Only a server that ended or never answered leads to another attempt; lacking ports, a folder
    // or a process ends the search at once.
    for (int attempt = 0; attempt < attemptsToStart; ++attempt) {
        const auto listening = freePortBlock();
        if (!listening) {
            whyNot = "no free block of loopback ports";
            return nullptr;
        }
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // rather than a pointer to a literal.
        char pattern[] = "/tmp/amberglade-turn-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            whyNot = "no temporary directory";
            return nullptr;
        }
        const std::string folder = pattern;
        std::vector<std::string> arguments =
            commandLine("127.0.0.1", *listening, *listening + 1, *listening + relayPortCount, folder);
        arguments.push_back("--allow-loopback-peers");
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        const pid_t pid = spawnLogging(arguments, folder + "/turn.log");
        // Made before waiting, so that a server that never answers is still ended and its folder removed.
        std::unique_ptr<TurnServer> server(new TurnServer(folder, pid, TransportAddress{loopbackIP, *listening},
                                                          static_cast<std::uint16_t>(*listening + 1)));
        if (pid < 0) {
            whyNot = "turnserver could not be started";
            return nullptr;
        }
        // On failure the log is read into whyNot before this iteration ends, because the server
        // object's destructor then deletes the folder holding it.
        const StunStartup startup = awaitStunAnswer(server->address_, pid);
        if (startup == StunStartup::answered) return server;
        // Most likely another process took one of the ports meanwhile; the next try picks others.
        whyNot = "turnserver on port " + std::to_string(*listening) +
                 (startup == StunStartup::ended ? " ended" : " never answered") + "; its log:\n" +
                 logOf(folder + "/turn.log");
    }
    // Reached when every attempt has failed; whyNot describes the last one.
    return nullptr;
}

TurnServer::TurnServer(std::string folder, pid_t pid, TransportAddress address, std::uint16_t firstRelayPort)
    : folder_(std::move(folder)), pid_(pid), address_(std::move(address)), firstRelayPort_(firstRelayPort) {}

TurnServer::~TurnServer() {
    // pid_ is -1 when spawning failed, and then only the folder needs removing. A running process
    // is ended first, so that it does not write into a folder being deleted.
    if (pid_ > 0) endProcess(pid_);
    // The overload taking an error code does not throw on file system errors, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// The same username and password that commandLine() passes to the server, so a client using this
// entry matches its account.
connectivity::RelayServer TurnServer::relayServer() const { return {address_, username, password}; }

}  // namespace amberglade::testing
