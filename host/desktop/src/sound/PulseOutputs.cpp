#include "amberglade/desktop/SoundOutputs.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>

namespace amberglade::desktop {

namespace {

constexpr pa_usec_t answerTimeout = 2 * PA_USEC_PER_SEC;
constexpr pa_usec_t reconnectDelay = PA_USEC_PER_SEC;

timeval deadlineAfter(pa_usec_t delay) {
    timeval time;
    pa_gettimeofday(&time);
    pa_timeval_add(&time, delay);
    return time;
}

// Holds the mainloop's lock: every libpulse object of the mainloop is touched under it.
class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
        pa_threaded_mainloop_lock(mainloop_);
    }
    ~MainloopLock() { pa_threaded_mainloop_unlock(mainloop_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* mainloop_;
};

// The answer to one question, filled in on the mainloop's thread while the asker waits.
struct Reply {
    explicit Reply(pa_threaded_mainloop* loop) : mainloop(loop) {}
    void arrive() {
        arrived = true;
        pa_threaded_mainloop_signal(mainloop, 0);
    }

    pa_threaded_mainloop* mainloop;
    bool arrived = false;
};

struct ServerReply : Reply {
    using Reply::Reply;
    std::optional<std::string> defaultSink;
};

struct SinkReply : Reply {
    using Reply::Reply;
    bool found = false;
    bool muted = false;
};

struct SuccessReply : Reply {
    using Reply::Reply;
    bool succeeded = false;
};

class PulseOutputs final : public SoundOutputs {
public:
    PulseOutputs();
    ~PulseOutputs() override;
    PulseOutputs(const PulseOutputs&) = delete;
    PulseOutputs& operator=(const PulseOutputs&) = delete;

    std::optional<std::string> defaultOutputUID() override;
    MuteState muteState(const std::string& uid) override;
    bool setMuted(bool muted, const std::string& uid) override;
    void observeDefaultOutput(std::function<void()> handler) override;

private:
    // On the mainloop's thread, or under its lock.
    void connect();
    void reconnectLater();
    void dropContext();
    static void contextStateChanged(pa_context* context, void* self);
    static void serverEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* self);
    static void reconnectDue(pa_mainloop_api* api, pa_time_event* event, const timeval* time, void* self);

    // On the asking thread, under the lock. Each gives up at `deadline`.
    bool waitUntil(const std::function<bool()>& settled, const timeval& deadline);
    bool readyBy(const timeval& deadline);
    bool await(pa_operation* operation, const Reply& reply, const timeval& deadline);

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;  // none while waiting to reconnect
    pa_time_event* reconnect_ = nullptr;
    std::function<void()> onDefaultOutput_;
};

PulseOutputs::PulseOutputs() {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) return;
    pa_threaded_mainloop_set_name(mainloop_, "com.brel.amberglade.sound-outputs");
    api_ = pa_threaded_mainloop_get_api(mainloop_);
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
        return;
    }
    MainloopLock lock(mainloop_);
    connect();
}

PulseOutputs::~PulseOutputs() {
    if (mainloop_ == nullptr) return;
    {
        MainloopLock lock(mainloop_);
        if (reconnect_ != nullptr) api_->time_free(reconnect_);
        dropContext();
    }
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

void PulseOutputs::connect() {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Amberglade Host");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.brel.amberglade.host");
    context_ = pa_context_new_with_proplist(api_, "Amberglade Host", properties);
    pa_proplist_free(properties);
    if (context_ == nullptr) {
        reconnectLater();
        return;
    }
    pa_context_set_state_callback(context_, &PulseOutputs::contextStateChanged, this);
    // Starting a sound server is the desktop's business, not the host's.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        dropContext();
        reconnectLater();
    }
}

void PulseOutputs::reconnectLater() {
    const timeval due = deadlineAfter(reconnectDelay);
    if (reconnect_ == nullptr) {
        reconnect_ = api_->time_new(api_, &due, &PulseOutputs::reconnectDue, this);
    } else {
        api_->time_restart(reconnect_, &due);
    }
}

void PulseOutputs::dropContext() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void PulseOutputs::reconnectDue(pa_mainloop_api* api, pa_time_event*, const timeval*, void* self) {
    auto* outputs = static_cast<PulseOutputs*>(self);
    // A disarmed timer: it stays allocated for the next time the server goes away.
    api->time_restart(outputs->reconnect_, nullptr);
    if (outputs->context_ == nullptr) outputs->connect();
}

void PulseOutputs::contextStateChanged(pa_context* context, void* self) {
    auto* outputs = static_cast<PulseOutputs*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        pa_context_set_subscribe_callback(context, &PulseOutputs::serverEvent, outputs);
        if (pa_operation* subscription = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
            pa_operation_unref(subscription);
        }
        // A server that was away may come back with another default output.
        if (outputs->onDefaultOutput_) outputs->onDefaultOutput_();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // The context stays valid until its state callback returns, which libpulse ensures.
        outputs->dropContext();
        outputs->reconnectLater();
        break;
    default: break;
    }
    pa_threaded_mainloop_signal(outputs->mainloop_, 0);
}

// The server's events cover its defaults; which one changed, they do not say.
void PulseOutputs::serverEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
    auto* outputs = static_cast<PulseOutputs*>(self);
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER && outputs->onDefaultOutput_) {
        outputs->onDefaultOutput_();
    }
}

bool PulseOutputs::waitUntil(const std::function<bool()>& settled, const timeval& deadline) {
    struct Alarm {
        pa_threaded_mainloop* mainloop;
        bool rang = false;
    } alarm{mainloop_};
    pa_time_event* timer = api_->time_new(
        api_, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* ringing = static_cast<Alarm*>(data);
            ringing->rang = true;
            pa_threaded_mainloop_signal(ringing->mainloop, 0);
        },
        &alarm);
    while (!settled() && !alarm.rang) pa_threaded_mainloop_wait(mainloop_);
    api_->time_free(timer);
    return settled();
}

bool PulseOutputs::readyBy(const timeval& deadline) {
    const auto settled = [this] {
        if (context_ == nullptr) return true;
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    return waitUntil(settled, deadline) && context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// A context that fails cancels its operations without answering them.
bool PulseOutputs::await(pa_operation* operation, const Reply& reply, const timeval& deadline) {
    if (operation == nullptr) return false;
    waitUntil([&] { return reply.arrived || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
    if (!reply.arrived) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return reply.arrived;
}

std::optional<std::string> PulseOutputs::defaultOutputUID() {
    if (mainloop_ == nullptr) return std::nullopt;
    const timeval deadline = deadlineAfter(answerTimeout);
    MainloopLock lock(mainloop_);
    if (!readyBy(deadline)) return std::nullopt;
    ServerReply reply(mainloop_);
    pa_operation* operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* answer = static_cast<ServerReply*>(data);
            if (info != nullptr && info->default_sink_name != nullptr && *info->default_sink_name != '\0') {
                answer->defaultSink = info->default_sink_name;
            }
            answer->arrive();
        },
        &reply);
    if (!await(operation, reply, deadline)) return std::nullopt;
    return reply.defaultSink;
}

MuteState PulseOutputs::muteState(const std::string& uid) {
    if (mainloop_ == nullptr) return MuteState::serverUnreachable;
    const timeval deadline = deadlineAfter(answerTimeout);
    MainloopLock lock(mainloop_);
    if (!readyBy(deadline)) return MuteState::serverUnreachable;
    SinkReply reply(mainloop_);
    // Called once per sink found, then once more with `last` set; an error is an answer too.
    pa_operation* operation = pa_context_get_sink_info_by_name(
        context_, uid.c_str(),
        [](pa_context*, const pa_sink_info* info, int last, void* data) {
            auto* answer = static_cast<SinkReply*>(data);
            if (last == 0 && info != nullptr) {
                answer->found = true;
                answer->muted = info->mute != 0;
                return;
            }
            answer->arrive();
        },
        &reply);
    if (!await(operation, reply, deadline)) return MuteState::serverUnreachable;
    if (!reply.found) return MuteState::noSuchOutput;
    return reply.muted ? MuteState::muted : MuteState::notMuted;
}

bool PulseOutputs::setMuted(bool muted, const std::string& uid) {
    if (mainloop_ == nullptr) return false;
    const timeval deadline = deadlineAfter(answerTimeout);
    MainloopLock lock(mainloop_);
    if (!readyBy(deadline)) return false;
    SuccessReply reply(mainloop_);
    pa_operation* operation = pa_context_set_sink_mute_by_name(
        context_, uid.c_str(), muted ? 1 : 0,
        [](pa_context*, int success, void* data) {
            auto* answer = static_cast<SuccessReply*>(data);
            answer->succeeded = success != 0;
            answer->arrive();
        },
        &reply);
    return await(operation, reply, deadline) && reply.succeeded;
}

void PulseOutputs::observeDefaultOutput(std::function<void()> handler) {
    if (mainloop_ == nullptr) return;
    MainloopLock lock(mainloop_);
    onDefaultOutput_ = std::move(handler);
}

}  // namespace

std::shared_ptr<SoundOutputs> makePulseOutputs() { return std::make_shared<PulseOutputs>(); }

}  // namespace amberglade::desktop
