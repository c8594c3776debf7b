#include "privacy/GammaCurtain.h"

#include "amberglade/core/Log.h"
#include "privacy/RestoreRecords.h"
#include "privacy/ServerGrab.h"

#include <pthread.h>

#include <chrono>
#include <vector>

namespace amberglade::desktop {
namespace {

constexpr auto checkInterval = std::chrono::milliseconds(500);

bool writeSavedRamps(xcb_connection_t* connection, const SavedRamps& saved) {
    return writeRecord(connection, curtainRecordName, encodeCurtainRecord(saved));
}

}  // namespace

GammaCurtain::~GammaCurtain() { lift(); }

xcb_connection_t* GammaCurtain::connectionLocked() {
    if (connection_ && !connection_->hasFailed()) return connection_->raw();
    connection_.reset();
    try {
        auto connection = X11Connection::open();
        if (!negotiateRandr(connection->raw())) {
            Log::security().error("The X server offers no RandR gamma; the screens stay uncovered");
            return nullptr;
        }
        connection_ = std::move(connection);
        return connection_->raw();
    } catch (const X11Error& error) {
        Log::security().error("Couldn't reach the X server to black out the screens: {}", error.what());
        return nullptr;
    }
}

std::set<std::uint32_t> GammaCurtain::lower(const std::optional<std::string>&) {
    std::unique_lock lock(mutex_);
    xcb_connection_t* connection = connectionLocked();
    if (connection == nullptr) return {};

    SavedRamps kept;
    SavedRamps added;
    for (xcb_randr_crtc_t crtc : activeCrtcs(connection)) {
        if (auto held = saved_.find(crtc); held != saved_.end()) {
            kept.insert(*held);
        } else if (auto ramps = readGamma(connection, crtc)) {
            added.emplace(crtc, std::move(*ramps));
        } else {
            Log::security().error("The screen on CRTC {} has no gamma ramps and stays uncovered", crtc);
        }
    }
    SavedRamps dropped;
    for (const auto& [crtc, ramps] : saved_)
        if (!kept.contains(crtc)) dropped.emplace(crtc, ramps);

    // Until the dropped ramps are back they still need undoing, so the record holds them too.
    SavedRamps everything = kept;
    everything.insert(added.begin(), added.end());
    everything.insert(dropped.begin(), dropped.end());
    if (!writeSavedRamps(connection, everything)) {
        Log::security().error("Couldn't keep a record of the screens' ramps; the screens stay as they are");
        return {};
    }
    for (const auto& [crtc, ramps] : added) {
        if (writeGamma(connection, crtc, GammaRamps::black(ramps.red.size())))
            kept.insert({crtc, ramps});
        else
            Log::security().error("The X server refused to black out the screen on CRTC {}", crtc);
    }
    for (const auto& [crtc, ramps] : dropped) writeGamma(connection, crtc, ramps);
    if (kept.size() != everything.size() && !writeSavedRamps(connection, kept))
        Log::security().error("Couldn't update the record of the screens' ramps");
    saved_ = std::move(kept);
    if (saved_.empty()) {
        deleteRecord(connection, curtainRecordName);
        lock.unlock();
        stopChecking();
    } else {
        startCheckingLocked();
    }
    return {};
}

void GammaCurtain::lift() {
    stopChecking();
    std::lock_guard lock(mutex_);
    if (saved_.empty()) return;
    xcb_connection_t* connection = connectionLocked();
    bool allBack = connection != nullptr;
    for (const auto& [crtc, ramps] : saved_)
        if (allBack && !writeGamma(connection, crtc, ramps)) allBack = false;
    saved_.clear();
    // A ramp that did not go back stays in the record, for the guard or the next start to retry.
    if (allBack)
        deleteRecord(connection, curtainRecordName);
    else
        Log::security().error("Couldn't give every screen its ramps back");
}

bool GammaCurtain::isDown() const {
    std::lock_guard lock(mutex_);
    return !saved_.empty();
}

void GammaCurtain::startCheckingLocked() {
    if (checker_.joinable()) return;
    stopping_ = false;
    checker_ = std::thread([this] { checkRamps(); });
}

void GammaCurtain::stopChecking() {
    {
        std::lock_guard lock(mutex_);
        if (!checker_.joinable()) return;
        stopping_ = true;
    }
    wake_.notify_all();
    checker_.join();
    std::lock_guard lock(mutex_);
    checker_ = std::thread();
    stopping_ = false;
}

void GammaCurtain::checkRamps() {
    pthread_setname_np(pthread_self(), "curtain-check");
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, checkInterval, [this] { return stopping_; })) {
        if (!saved_.empty()) zeroForeignRampsLocked();
    }
}

void GammaCurtain::zeroForeignRampsLocked() {
    if (!connection_ || connection_->hasFailed()) return;
    xcb_connection_t* connection = connection_->raw();
    ServerGrab grab(connection);
    std::vector<std::pair<std::uint32_t, GammaRamps>> foreign;
    for (const auto& [crtc, ramps] : saved_) {
        auto now = readGamma(connection, crtc);
        if (now && !now->isBlack()) foreign.emplace_back(crtc, std::move(*now));
    }
    if (foreign.empty()) return;
    if (!readRecord(connection, curtainRecordName)) {
        saved_.clear();
        Log::security().error("The screens' ramps were put back from outside; the curtain is up");
        return;
    }
    SavedRamps updated = saved_;
    for (const auto& [crtc, ramps] : foreign) updated[crtc] = ramps;
    if (writeSavedRamps(connection, updated))
        saved_ = std::move(updated);
    else
        Log::security().error("Couldn't record the ramps another program set; the earlier ones will go back");
    for (const auto& [crtc, ramps] : foreign) writeGamma(connection, crtc, GammaRamps::black(ramps.red.size()));
}

std::unique_ptr<PrivacyCurtain> makeGammaCurtain() { return std::make_unique<GammaCurtain>(); }

}  // namespace amberglade::desktop
