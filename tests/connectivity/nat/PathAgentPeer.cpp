// One end of a path for tests that put two path agents in separate network namespaces: it gathers
// (asking the STUN server given, and on the controlled side allocating on the relay given), swaps
// descriptions with the other end through files in a folder both can read, connects, and proves the
// path by echoing datagrams across it.
//
//   amberglade-path-peer controlling <folder> <stun ip:port>
//   amberglade-path-peer controlled <folder> <stun ip:port> <relay ip:port> <user> <password>
//
// Each end writes its description to <folder>/<role>.json. The controlling end sends numbered
// datagrams until each has come back, then writes <folder>/done, which lets the controlled end go.
// Both print "path: direct" or "path: relayed", the route in words and the agent's report, and exit
// 0 when the path carried the datagrams both ways.

#include "amberglade/connectivity/PathAgent.h"

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace amberglade;
using namespace amberglade::connectivity;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous bounds, so that a peer whose other end never shows up still ends by itself.
constexpr auto exchangeLimit = 40s;
constexpr auto connectTimeout = 15s;
constexpr auto echoLimit = 10s;
constexpr auto resendInterval = 200ms;
constexpr auto filePoll = 20ms;
constexpr int pings = 5;

struct Arguments {
    PathAgent::Role role = PathAgent::Role::controlling;
    fs::path folder;
    TransportAddress stunServer;
    std::optional<RelayServer> relay;
};

std::optional<TransportAddress> endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    try {
        const int port = std::stoi(text.substr(colon + 1));
        if (port <= 0 || port > 0xFFFF) return std::nullopt;
        return TransportAddress::fromText(text.substr(0, colon), static_cast<std::uint16_t>(port));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Arguments> parse(const std::vector<std::string>& words) {
    Arguments arguments;
    if (words.size() == 3 && words[0] == "controlling") {
        arguments.role = PathAgent::Role::controlling;
    } else if (words.size() == 6 && words[0] == "controlled") {
        arguments.role = PathAgent::Role::controlled;
        const auto relay = endpoint(words[3]);
        if (!relay) return std::nullopt;
        arguments.relay = RelayServer{*relay, words[4], words[5]};
    } else {
        return std::nullopt;
    }
    arguments.folder = words[1];
    const auto stun = endpoint(words[2]);
    if (!stun) return std::nullopt;
    arguments.stunServer = *stun;
    return arguments;
}

// Polls of 100 ms each, past the longest release: three transactions of 3 s.
constexpr int releasePolls = 100;

const char* roleName(PathAgent::Role role) {
    return role == PathAgent::Role::controlling ? "controlling" : "controlled";
}

// Runs one of the agent's operations from this (plain) thread and waits for its result.
template <class T>
T await(SerialQueue& caller, Awaitable<T> operation) {
    return boost::asio::co_spawn(caller.executor(), std::move(operation), boost::asio::use_future).get();
}

// Renamed into place, so that the other end never reads half a file.
void publish(const fs::path& path, const std::string& text) {
    const fs::path partial = path.string() + ".partial";
    std::ofstream(partial) << text;
    fs::rename(partial, path);
}

std::optional<std::string> awaitFile(const fs::path& path, Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) {
            std::ifstream file(path);
            return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        std::this_thread::sleep_for(filePoll);
    }
    return std::nullopt;
}

std::optional<PathDescription> awaitDescription(const fs::path& path) {
    const auto text = awaitFile(path, exchangeLimit);
    if (!text) {
        std::cerr << "no description at " << path << "\n";
        return std::nullopt;
    }
    return PathDescription::fromJSONText(*text);
}

void printOutcome(PathAgent& agent, SerialQueue& caller) {
    const PathAgent::Status status = await(caller, agent.status());
    std::cout << "path: " << (status.path ? text(*status.path) : "none") << "\n"
              << "route: " << status.pathDescription.value_or("none") << "\n"
              << "report: " << status.report << std::endl;
}

// The datagrams that came back, as the controlling end's datagram handler collects them.
struct Echoes {
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::string> received;
};

std::string ping(int number) { return "ping " + std::to_string(number); }

// Sends every ping that has not come back yet, again and again, until all have or time runs out.
bool exchangePings(PathAgent& agent, Echoes& echoes) {
    const auto deadline = std::chrono::steady_clock::now() + echoLimit;
    std::unique_lock lock(echoes.mutex);
    while (echoes.received.size() < pings && std::chrono::steady_clock::now() < deadline) {
        for (int number = 0; number < pings; ++number) {
            const std::string text = ping(number);
            if (!echoes.received.contains(text)) agent.send(Bytes(text.begin(), text.end()));
        }
        echoes.arrived.wait_for(lock, resendInterval);
    }
    std::cout << "echoes: " << echoes.received.size() << "/" << pings << "\n";
    return echoes.received.size() == pings;
}

int runControlling(const std::shared_ptr<PathAgent>& agent, SerialQueue& caller, const fs::path& folder) {
    const auto echoes = std::make_shared<Echoes>();
    agent->setDatagramHandler([echoes](const Bytes& datagram) {
        const std::lock_guard lock(echoes->mutex);
        echoes->received.emplace(datagram.begin(), datagram.end());
        echoes->arrived.notify_all();
    });
    const PathDescription local = await(caller, agent->gather(std::nullopt));
    publish(folder / "controlling.json", local.toJSON().dump());
    bool succeeded = false;
    if (const auto remote = awaitDescription(folder / "controlled.json")) {
        try {
            await(caller, agent->connect(*remote, connectTimeout, std::nullopt));
            succeeded = exchangePings(*agent, *echoes);
        } catch (const PathAgent::AgentError& error) {
            std::cerr << "connect failed: " << error.what() << "\n";
        }
    }
    printOutcome(*agent, caller);
    publish(folder / "done", "");
    return succeeded ? 0 : 1;
}

int runControlled(const std::shared_ptr<PathAgent>& agent, SerialQueue& caller, const fs::path& folder) {
    const auto echoed = std::make_shared<std::atomic<int>>(0);
    // Weakly: the handler lives in the agent.
    agent->setDatagramHandler([weak = std::weak_ptr(agent), echoed](const Bytes& datagram) {
        if (const auto self = weak.lock()) {
            self->send(datagram);
            ++*echoed;
        }
    });
    const PathDescription local = await(caller, agent->gather(std::nullopt));
    const auto remote = awaitDescription(folder / "controlling.json");
    if (!remote) return 1;
    // Before answering, so that the relay already lets the other end's first checks through.
    await(caller, agent->setRemote(*remote));
    publish(folder / "controlled.json", local.toJSON().dump());
    bool connected = false;
    try {
        await(caller, agent->connect(*remote, connectTimeout, std::nullopt));
        connected = true;
    } catch (const PathAgent::AgentError& error) {
        std::cerr << "connect failed: " << error.what() << "\n";
    }
    // Keeps answering the other end's checks and echoing until it is through.
    const bool released = awaitFile(folder / "done", exchangeLimit).has_value();
    std::cout << "echoed: " << echoed->load() << "\n";
    printOutcome(*agent, caller);
    return connected && released && echoed->load() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!arguments) {
        std::cerr << "usage: amberglade-path-peer controlling <folder> <stun ip:port>\n"
                     "       amberglade-path-peer controlled <folder> <stun ip:port> <relay ip:port> <user> "
                     "<password>\n";
        return 2;
    }
    PathAgent::Options options;
    options.stunServer = arguments->stunServer;
    options.relay = arguments->relay;
    // The namespaces have no resolver to ask, and no NAT64 either.
    options.nat64 = [](const TransportAddress&) -> std::optional<TransportAddress> { return std::nullopt; };

    // The shared runtime outlives everything: the agent's pending connect time-out still holds it at exit.
    Runtime& runtime = Runtime::shared();
    SerialQueue caller("path peer", runtime);
    const auto agent = PathAgent::make(arguments->role, std::move(options), runtime);
    std::cout << "role: " << roleName(arguments->role) << std::endl;
    int status = 1;
    try {
        status = arguments->role == PathAgent::Role::controlling ? runControlling(agent, caller, arguments->folder)
                                                                 : runControlled(agent, caller, arguments->folder);
    } catch (const std::exception& error) {
        std::cerr << "failed: " << error.what() << "\n";
        if (arguments->role == PathAgent::Role::controlling) publish(arguments->folder / "done", "");
    }
    agent->close();
    // The relay's socket closes once its release ended. Exiting before that, an answer to the
    // release could be checked while the program tears its cryptography down.
    for (int poll = 0; poll < releasePolls; ++poll) {
        const auto sockets = await(caller, agent->snapshot()).sockets;
        if (std::all_of(sockets.begin(), sockets.end(), [](const auto& socket) { return socket.isClosed; })) break;
        std::this_thread::sleep_for(100ms);
    }
    return status;
}
