/*
 * Runs a pulseaudio daemon of the test's own, with its files in a temporary directory, and points
 * this process at it through PULSE_SERVER. start writes the daemon's script, spawns it, waits for
 * its socket and connects a client that keeps it alive, and only then sets the variable. Queries
 * and commands go through pactl and tones through a short-lived client; both find the daemon by
 * that variable. It holds for the whole process, so only one fixture should live at a time.
 */
#include "PrivatePulseAudio.h"

#include "ChildProcess.h"

#include "amberglade/core/Clock.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <thread>

// Handed to pactl in control, so that the child inherits PULSE_SERVER.
extern char** environ;

namespace amberglade::testing {

namespace {

using namespace std::chrono_literals;

// What a pactl command prints, a line each; none when it failed.
std::optional<std::vector<std::string>> pactlLines(const std::string& arguments) {
    // Arguments here are the tests' own plain words, safe on a command line.
    FILE* output = ::popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r");
    if (output == nullptr) return std::nullopt;
    std::vector<std::string> lines;
    std::string line;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, output) != nullptr) {
        line += chunk;
        // fgets hands over at most 255 characters at a time, so a longer line arrives in parts and
        // is gathered until its newline comes.
        if (line.back() != '\n') continue;
        line.pop_back();
        lines.push_back(std::move(line));
        line.clear();
    }
    // The exit status is known only at pclose. Checking it tells a command that printed nothing,
    // which gives an empty list, from one that failed.
    if (::pclose(output) != 0) return std::nullopt;
    return lines;
}

// The first `count` tab-separated fields of `line`.
std::vector<std::string> fields(const std::string& line, std::size_t count) {
    // A line with too few fields gives a shorter result, so callers check the size before
    // indexing.
    std::vector<std::string> result;
    std::istringstream stream(line);
    std::string field;
    while (result.size() < count && std::getline(stream, field, '\t')) result.push_back(field);
    return result;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    // A file that cannot be opened gives an empty string, which suits the error messages this is
    // used for.
    text << file.rdbuf();
    return text.str();
}

// A playback client run on the calling thread. The whole tone reaches the server before it
// starts, so however late this thread runs, the tone plays without gaps.
class TonePlayer {
public:
    TonePlayer() : loop_(pa_mainloop_new()) { context_ = pa_context_new(pa_mainloop_get_api(loop_), "test tone"); }
    ~TonePlayer() {
        // The stream belongs to the context and the context runs on the loop, so they are released
        // in that order. stream_ is still null when play failed early.
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_mainloop_free(loop_);
    }
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // When the server's word that the tone began arrived, once all of it has played.
    std::optional<std::uint64_t> play(const std::string& sink, std::span<const std::byte> tone) {
        // The null server name makes the library look to PULSE_SERVER. Autospawn is off so that a
        // missing daemon is a failure and not a reason to start another.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::nullopt;
        if (!runUntil([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) return std::nullopt;

        const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, 48'000, 2};
        stream_ = pa_stream_new(context_, "tone", &sampleSpec, nullptr);
        if (stream_ == nullptr) return std::nullopt;
        // The server can report a start again after an underrun, so only the first report is kept.
        // The time is taken when the message is handled on this thread.
        pa_stream_set_started_callback(
            stream_,
            [](pa_stream*, void* self) {
                auto& startedAt = static_cast<TonePlayer*>(self)->startedAt_;
                if (!startedAt) startedAt = uptimeNanoseconds();
            },
            this);
        const auto bytes = static_cast<std::uint32_t>(tone.size());
        // The target length and the prebuffer are both the whole tone, so the server holds
        // playback until the last byte is there. One second of stereo floats at 48 kHz is 48000 *
        // 2 * 4 = 384000 bytes. A field of -1 leaves the choice to the server.
        const pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), bytes, bytes, static_cast<std::uint32_t>(-1),
                                        static_cast<std::uint32_t>(-1)};
        if (pa_stream_connect_playback(stream_, sink.c_str(), &attributes, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
            return std::nullopt;
        if (!runUntil([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; })) return std::nullopt;

        // With no free callback the library copies the data, so the tone need not outlive this
        // call.
        if (pa_stream_write(stream_, tone.data(), tone.size(), nullptr, 0, PA_SEEK_RELATIVE) < 0) return std::nullopt;
        pa_operation* drain = pa_stream_drain(
            stream_, [](pa_stream*, int success, void* self) { static_cast<TonePlayer*>(self)->drained_ = success; },
            this);
        if (drain == nullptr) return std::nullopt;
        // The end of the drain and the report of the start are separate messages, and the result
        // needs both.
        const bool played = runUntil([&] { return drained_.has_value() && startedAt_.has_value(); });
        pa_operation_unref(drain);
        if (!played || !*drained_) return std::nullopt;
        return startedAt_;
    }

private:
    // Runs the loop until `done`; false when the connection or the stream fails first.
    template <class Done>
    bool runUntil(Done done) {
        // The condition is tested before the states, so an outcome already reached counts even if
        // the connection has failed since. The iteration blocks until there is something to
        // dispatch.
        while (!done()) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
            if (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return false;
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return false;
        }
        return true;
    }

    pa_mainloop* loop_;
    pa_context* context_;
    pa_stream* stream_ = nullptr;
    std::optional<std::uint64_t> startedAt_;
    std::optional<bool> drained_;
};

}  // namespace

std::unique_ptr<PrivatePulseAudio> PrivatePulseAudio::start(std::string& whyNot) {
    char pattern[] = "/tmp/amberglade-pulse-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        whyNot = "no temporary directory";
        return nullptr;
    }
    const std::string directory = pattern;
    // Private directories for the daemon's home, runtime, configuration and state files. The
    // permissions are set explicitly because those of a new directory depend on the umask.
    for (const char* sub : {"/home", "/runtime", "/config", "/state"}) {
        std::filesystem::create_directory(directory + sub);
        std::filesystem::permissions(directory + sub, std::filesystem::perms::owner_all);
    }
    const std::string socketPath = directory + "/native";
    const std::string logPath = directory + "/pulse.log";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before the daemon is spawned.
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
    // leaves by itself once no client is left, should this process die before it can end it; the
    // fixture's own client keeps it while the fixture lives, however long the test waits between uses.
    std::vector<std::string> environment{"PATH=/usr/local/bin:/usr/bin:/bin",
                                         "HOME=" + directory + "/home",
                                         "XDG_RUNTIME_DIR=" + directory + "/runtime",
                                         "XDG_CONFIG_HOME=" + directory + "/config",
                                         "PULSE_RUNTIME_PATH=" + directory + "/runtime",
                                         "PULSE_STATE_PATH=" + directory + "/state"};
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    // envp points into the strings of environment, which must stay alive and unchanged until the
    // spawn. The null entry marks the end of the list.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t pid = spawnQuietly({"pulseaudio", "-n", "-F", directory + "/test.pa", "--daemonize=no", "--system=no",
                                    "--exit-idle-time=10", "--use-pid-file=no", "--log-target=file:" + logPath},
                                   envp.data());
    // No object owns the directory yet, so this path removes it itself.
    if (pid < 0) {
        whyNot = "pulseaudio cannot be run";
        std::filesystem::remove_all(directory);
        return nullptr;
    }
    // From here the object owns the process and the directory, so the early returns below clean up
    // through its destructor. They read the log first, because it is deleted with the directory.
    std::unique_ptr<PrivatePulseAudio> daemon(new PrivatePulseAudio(directory, pid));

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!acceptsConnections(socketPath)) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            // waitpid has already reaped the child, and its number may be used again, so the
            // destructor must not signal it.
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
    // The server is named outright because PULSE_SERVER is not set yet. A fixture that fails to
    // start thus never sets the variable.
    if (!daemon->holdOpen("unix:" + socketPath)) {
        whyNot = "pulseaudio took no client: " + readFile(logPath);
        return nullptr;
    }
    ::setenv("PULSE_SERVER", ("unix:" + socketPath).c_str(), 1);
    return daemon;
}

PrivatePulseAudio::~PrivatePulseAudio() {
    // The client leaves before its daemon ends, and the directory goes last because the daemon's
    // socket and log lie in it.
    letGo();
    kill();
    ::unsetenv("PULSE_SERVER");
    std::filesystem::remove_all(directory_);
}

// Connects a client that does nothing but exist, which keeps the daemon from ending as idle. It
// runs on a threaded loop, so it is served without the test's help. On failure whatever was made
// stays in the members for letGo to release.
bool PrivatePulseAudio::holdOpen(const std::string& server) {
    holderLoop_ = pa_threaded_mainloop_new();
    if (holderLoop_ == nullptr || pa_threaded_mainloop_start(holderLoop_) < 0) return false;
    // The loop's thread is already running, so the context is used only under this lock.
    pa_threaded_mainloop_lock(holderLoop_);
    holder_ = pa_context_new(pa_threaded_mainloop_get_api(holderLoop_), "test fixture");
    // Wakes the wait below at each state change; the state itself is read there.
    pa_context_set_state_callback(
        holder_,
        [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        holderLoop_);
    bool ready = pa_context_connect(holder_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ready && pa_context_get_state(holder_) != PA_CONTEXT_READY) {
        // A failed or ended connection leaves the loop instead of waiting for good. The wait gives
        // up the lock while it sleeps, so the loop's thread can work, and since the state is
        // checked under the lock no signal falls between check and wait.
        ready = PA_CONTEXT_IS_GOOD(pa_context_get_state(holder_));
        if (ready) pa_threaded_mainloop_wait(holderLoop_);
    }
    pa_threaded_mainloop_unlock(holderLoop_);
    return ready;
}

void PrivatePulseAudio::letGo() {
    // Nothing to do if the loop was never made or has been released already; holder_ is checked
    // apart because holdOpen can fail before making it.
    if (holderLoop_ == nullptr) return;
    if (holder_ != nullptr) {
        pa_threaded_mainloop_lock(holderLoop_);
        pa_context_disconnect(holder_);
        pa_context_unref(holder_);
        pa_threaded_mainloop_unlock(holderLoop_);
        holder_ = nullptr;
    }
    // Stopping joins the loop's thread, which needs the lock to finish, so the lock must be
    // released first.
    pa_threaded_mainloop_stop(holderLoop_);
    pa_threaded_mainloop_free(holderLoop_);
    holderLoop_ = nullptr;
}

void PrivatePulseAudio::kill() {
    if (pid_ > 0) endProcess(pid_);
    // Makes a second call do nothing, so a test may end the daemon early and the destructor can
    // still run.
    pid_ = -1;
}

bool PrivatePulseAudio::control(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t pid = spawnQuietly(command, environ);
    int status = 0;
    // True only for a normal exit with status 0; a failed spawn or a death by signal counts as
    // false. The wait also reaps the child.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<bool> PrivatePulseAudio::sinkMuted(const std::string& sink) const {
    const auto lines = pactlLines("get-sink-mute " + sink);
    // Exactly one line in a known wording is accepted. Anything else is nullopt, so an unknown
    // state is not mistaken for unmuted.
    if (!lines || lines->size() != 1) return std::nullopt;
    if (lines->front() == "Mute: yes") return true;
    if (lines->front() == "Mute: no") return false;
    return std::nullopt;
}

std::vector<std::string> PrivatePulseAudio::recordedSources() const {
    // Joins two listings. A source line starts with index and name, a source-output line with its
    // own index and that of its source: "1, first.monitor" and "7, 1" together give
    // "first.monitor".
    const auto sources = pactlLines("list short sources");
    const auto outputs = pactlLines("list short source-outputs");
    if (!sources || !outputs) return {};
    std::map<std::string, std::string> nameOfIndex;
    for (const auto& line : *sources) {
        const auto source = fields(line, 2);
        if (source.size() == 2) nameOfIndex[source[0]] = source[1];
    }
    std::vector<std::string> recorded;
    for (const auto& line : *outputs) {
        const auto output = fields(line, 2);
        // The listings are taken one after the other, so a source may be missing from the first;
        // its name then comes out empty. A source recorded twice appears twice.
        if (output.size() == 2) recorded.push_back(nameOfIndex[output[1]]);
    }
    return recorded;
}

void PrivatePulseAudio::wakeOutputs() const {
    // These names must match the sinks in the script that start writes. Resuming comes second, so
    // each sink is left unsuspended.
    for (const char* sink : {"first", "second"}) {
        control({"suspend-sink", sink, "1"});
        control({"suspend-sink", sink, "0"});
    }
}

std::optional<std::uint64_t> PrivatePulseAudio::play(const std::string& sink,
                                                     const std::vector<float>& interleaved) const {
    // Blocks until the tone has played or failed. The bytes are a view of the caller's vector, and
    // the temporary player disconnects when the statement ends. Samples alternate left and right,
    // as the stereo format in TonePlayer expects.
    return TonePlayer().play(sink, std::as_bytes(std::span(interleaved)));
}

}  // namespace amberglade::testing
