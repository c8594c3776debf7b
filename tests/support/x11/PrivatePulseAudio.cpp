#include "PrivatePulseAudio.h"

#include "ChildProcess.h"

#include <pulse/simple.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace amberglade::testing {

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::unique_ptr<PrivatePulseAudio> PrivatePulseAudio::start(std::string& whyNot) {
    char pattern[] = "/tmp/amberglade-pulse-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        whyNot = "no temporary directory";
        return nullptr;
    }
    const std::string directory = pattern;
    for (const char* sub : {"/home", "/runtime", "/config", "/state"}) {
        std::filesystem::create_directory(directory + sub);
        std::filesystem::permissions(directory + sub, std::filesystem::perms::owner_all);
    }
    const std::string socketPath = directory + "/native";
    const std::string logPath = directory + "/pulse.log";
    std::ofstream(directory + "/test.pa")
        << "load-module module-null-sink sink_name=first rate=48000 format=float32le channels=2\n"
        << "load-module module-null-sink sink_name=second rate=48000 format=float32le channels=2\n"
        // A microphone as the default input, as on most computers, so that nothing reaches the
        // outputs' monitors by being the default input.
        << "load-module module-null-source source_name=microphone\n"
        << "load-module module-native-protocol-unix socket=" << socketPath << " auth-anonymous=1\n"
        << "set-default-sink first\n"
        << "set-default-source microphone\n";

    // A bare environment: no display or session bus for the daemon to reach out to. The daemon
    // leaves by itself once idle, should this process die before it can end it.
    std::vector<std::string> environment{"PATH=/usr/local/bin:/usr/bin:/bin",
                                         "HOME=" + directory + "/home",
                                         "XDG_RUNTIME_DIR=" + directory + "/runtime",
                                         "XDG_CONFIG_HOME=" + directory + "/config",
                                         "PULSE_RUNTIME_PATH=" + directory + "/runtime",
                                         "PULSE_STATE_PATH=" + directory + "/state"};
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = spawnQuietly({"pulseaudio", "-n", "-F", directory + "/test.pa", "--daemonize=no", "--system=no",
                                    "--exit-idle-time=10", "--use-pid-file=no", "--log-target=file:" + logPath},
                                   envp.data());
    if (pid < 0) {
        whyNot = "pulseaudio cannot be run";
        std::filesystem::remove_all(directory);
        return nullptr;
    }
    std::unique_ptr<PrivatePulseAudio> daemon(new PrivatePulseAudio(directory, pid));

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!acceptsConnections(socketPath)) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            daemon->pid_ = -1;
            whyNot = "pulseaudio exited: " + readFile(logPath);
            return nullptr;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            whyNot = "pulseaudio did not come up: " + readFile(logPath);
            return nullptr;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::setenv("PULSE_SERVER", ("unix:" + socketPath).c_str(), 1);
    return daemon;
}

PrivatePulseAudio::~PrivatePulseAudio() {
    kill();
    ::unsetenv("PULSE_SERVER");
    std::filesystem::remove_all(directory_);
}

void PrivatePulseAudio::kill() {
    if (pid_ > 0) endProcess(pid_);
    pid_ = -1;
}

bool PrivatePulseAudio::control(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t pid = spawnQuietly(command, environ);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<bool> PrivatePulseAudio::sinkMuted(const std::string& sink) const {
    // Sink names here are the tests' own plain words, safe on a command line.
    FILE* output = ::popen(("pactl get-sink-mute " + sink + " 2>/dev/null").c_str(), "r");
    if (output == nullptr) return std::nullopt;
    std::string text;
    char chunk[128];
    while (std::fgets(chunk, sizeof chunk, output) != nullptr) text += chunk;
    if (::pclose(output) != 0) return std::nullopt;
    if (text == "Mute: yes\n") return true;
    if (text == "Mute: no\n") return false;
    return std::nullopt;
}

void PrivatePulseAudio::wakeOutputs() const {
    for (const char* sink : {"first", "second"}) {
        control({"suspend-sink", sink, "1"});
        control({"suspend-sink", sink, "0"});
    }
}

bool PrivatePulseAudio::play(const std::string& sink, const std::vector<float>& interleaved) const {
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, 48'000, 2};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &sampleSpec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* player = pa_simple_new(nullptr, "test tone", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &sampleSpec,
                                      nullptr, &attributes, &error);
    if (player == nullptr) return false;
    const bool played = pa_simple_write(player, interleaved.data(), interleaved.size() * sizeof(float), &error) == 0 &&
                        pa_simple_drain(player, &error) == 0;
    pa_simple_free(player);
    return played;
}

}  // namespace amberglade::testing
