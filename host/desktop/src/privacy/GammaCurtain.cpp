#include "privacy/GammaCurtain.h"

#include "amberglade/core/Log.h"
#include "privacy/RestoreRecords.h"
#include "privacy/ServerGrab.h"

#include <pthread.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace amberglade::desktop {
namespace {

constexpr auto checkInterval = std::chrono::milliseconds(500);

bool writeSavedRamps(xcb_connection_t* connection, const SavedRamps& saved) {
    return writeRecord(connection, curtainRecordName, encodeCurtainRecord(saved));
}

SavedRamps joined(SavedRamps first, const SavedRamps& second) {
    first.insert(second.begin(), second.end());
    return first;
}

std::string crtcList(const SavedRamps& ramps) {
    std::string list;
    for (const auto& entry : ramps) list += (list.empty() ? "" : ", ") + std::to_string(entry.first);
    return list;
}

}  // namespace

GammaCurtain::~GammaCurtain() { lift(); }

xcb_connection_t* GammaCurtain::connectionLocked(std::string& whyNot) {
    if (connection_ && !connection_->hasFailed()) return connection_->raw();
    connection_.reset();
    try {
        auto connection = X11Connection::open();
        if (!negotiateRandr(connection->raw())) {
            whyNot = "the X server offers no RandR gamma ramps";
            return nullptr;
        }
        connection_ = std::move(connection);
        return connection_->raw();
    } catch (const X11Error& error) {
        whyNot = std::string("the X server could not be reached (") + error.what() + ")";
        return nullptr;
    }
}

bool GammaCurtain::writeRampsLocked(xcb_connection_t* connection, std::uint32_t crtc, const GammaRamps& ramps) {
    switch (writeFault_ ? writeFault_(crtc) : Write::asAsked) {
    case Write::asAsked: return writeGamma(connection, crtc, ramps);
    case Write::refused: return false;
    case Write::dropped: return true;
    }
    return false;
}

void GammaCurtain::putBackLocked(xcb_connection_t* connection, const SavedRamps& owed) {
    // Every screen is tried: one the X server refuses must not keep the others black.
    for (const auto& [crtc, ramps] : owed) {
        if (connection == nullptr || !writeRampsLocked(connection, crtc, ramps))
            unrestored_.insert_or_assign(crtc, ramps);
    }
}

std::set<std::uint32_t> GammaCurtain::lower(const std::optional<std::string>&) {
    std::unique_lock lock(mutex_);
    uncovered_.clear();
    std::string whyNot;
    xcb_connection_t* connection = connectionLocked(whyNot);
    if (connection == nullptr) {
        Log::security().error("Couldn't black out the screens: {}", whyNot);
        uncovered_.push_back(UncoveredScreen{{}, whyNot});
        return {};
    }

    SavedRamps kept;
    SavedRamps added;
    std::map<std::uint32_t, std::string> names;
    for (const ActiveCrtc& crtc : activeCrtcs(connection)) {
        names[crtc.id] = crtc.name;
        if (auto held = saved_.find(crtc.id); held != saved_.end()) {
            kept.insert(*held);
        } else if (auto owed = unrestored_.find(crtc.id); owed != unrestored_.end()) {
            // Still black since a lift the X server refused: the ramps owed are its own.
            added.insert(*owed);
        } else if (auto ramps = readGamma(connection, crtc.id); ramps && !ramps->isBlack()) {
            added.emplace(crtc.id, std::move(*ramps));
        } else {
            // Ramps that read black come from a server that applies none (Xvfb and Xvnc start with
            // such) or from something else that blacked the screen out: either way they are no ramps
            // to put back, and zeroing them hides nothing.
            Log::security().error(
                "The X server offers no usable gamma ramps for the screen {} (CRTC {}); it stays uncovered", crtc.name,
                crtc.id);
            uncovered_.push_back(UncoveredScreen{crtc.name, "the X server offers no usable gamma ramps for it"});
        }
    }
    // Screens no longer shown, and ramps owed since an earlier lift, are put back now.
    SavedRamps owed;
    for (const auto& [crtc, ramps] : saved_)
        if (!kept.contains(crtc)) owed.emplace(crtc, ramps);
    for (const auto& [crtc, ramps] : unrestored_)
        if (!added.contains(crtc)) owed.emplace(crtc, ramps);

    // Until the owed ramps are back they still need undoing, so the record holds them too.
    const SavedRamps everything = joined(joined(kept, added), owed);
    if (!writeSavedRamps(connection, everything)) {
        Log::security().error("Couldn't keep a record of the screens' ramps; the screens stay as they are");
        for (const auto& entry : added)
            uncovered_.push_back(
                UncoveredScreen{names[entry.first], "the X server would not keep a record of its ramps"});
        return {};
    }
    SavedRamps stillOwed;
    for (const auto& [crtc, ramps] : added) {
        const GammaRamps black = GammaRamps::black(ramps.red.size());
        if (!writeRampsLocked(connection, crtc, black)) {
            Log::security().error("The X server refused to black out the screen {} (CRTC {})", names[crtc], crtc);
            uncovered_.push_back(UncoveredScreen{names[crtc], "the X server refused to black it out"});
            if (unrestored_.contains(crtc)) stillOwed.emplace(crtc, ramps);
        } else if (readGamma(connection, crtc) != black) {
            // Ramps that do not read back as written (plain Xvfb answers with changing garbage) are
            // no sign that the screen is black; what was there is put back, as far as it goes.
            Log::security().error(
                "The X server does not keep the gamma ramps of the screen {} (CRTC {}); it stays uncovered",
                names[crtc], crtc);
            uncovered_.push_back(UncoveredScreen{names[crtc], "the X server offers no usable gamma ramps for it"});
            owed.insert_or_assign(crtc, ramps);
        } else {
            kept.insert({crtc, ramps});
        }
    }
    unrestored_ = std::move(stillOwed);
    putBackLocked(connection, owed);
    const SavedRamps recorded = joined(kept, unrestored_);
    if (recorded.size() != everything.size() && !recorded.empty() && !writeSavedRamps(connection, recorded))
        Log::security().error("Couldn't update the record of the screens' ramps");
    saved_ = std::move(kept);
    if (recorded.empty()) deleteRecord(connection, curtainRecordName);
    if (saved_.empty()) {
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
    uncovered_.clear();
    const SavedRamps owed = joined(saved_, unrestored_);
    if (owed.empty()) return;
    saved_.clear();
    unrestored_.clear();
    std::string whyNot = "the X server refused them";
    xcb_connection_t* connection = connectionLocked(whyNot);
    putBackLocked(connection, owed);
    if (unrestored_.empty()) {
        deleteRecord(connection, curtainRecordName);
        return;
    }
    // What did not go back stays in the record, for the next try, the guard or the next start.
    if (connection != nullptr && unrestored_.size() < owed.size() && !writeSavedRamps(connection, unrestored_))
        Log::security().error("Couldn't update the record of the screens' ramps");
    Log::security().error("Couldn't give back the ramps of CRTC {} ({}); trying again at the next change",
                          crtcList(unrestored_), whyNot);
}

bool GammaCurtain::isDown() const {
    std::lock_guard lock(mutex_);
    return !saved_.empty();
}

std::vector<UncoveredScreen> GammaCurtain::uncoveredScreens() const {
    std::lock_guard lock(mutex_);
    return uncovered_;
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
        unrestored_.clear();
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
