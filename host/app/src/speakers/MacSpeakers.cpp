#include "amberglade/app/MacSpeakers.h"

#include "amberglade/core/Log.h"
#include "amberglade/core/WhileAlive.h"

#include <algorithm>
#include <string>
#include <vector>

namespace amberglade::app {

namespace {

using desktop::MuteState;

constexpr std::string_view recordKey = "mutedOutputs";

std::vector<std::string> recordIn(const Settings& settings) {
    return settings.stringList(recordKey).value_or(std::vector<std::string>{});
}

class MacSpeakers final : public Speakers, public std::enable_shared_from_this<MacSpeakers> {
public:
    MacSpeakers(std::shared_ptr<desktop::SoundOutputs> outputs, std::shared_ptr<Settings> settings)
        : outputs_(std::move(outputs)), settings_(std::move(settings)) {}

    void setSilenced(bool silenced) override { isSilenced_ = silenced; }
    void silence() override;
    void restore() override;
    void restoreLeftovers() override;
    void defaultOutputChanged();

private:
    // As the file holds it now: the privacy guard may have given the outputs back and cleared it.
    std::vector<std::string> record() const {
        settings_->reload();
        return recordIn(*settings_);
    }
    void writeRecord(std::vector<std::string> uids);
    // Whether the sound server, not the output, is what kept `uid` from being given back.
    bool serverUnreachable(const std::string& uid) const;

    std::shared_ptr<desktop::SoundOutputs> outputs_;
    std::shared_ptr<Settings> settings_;
    bool isSilenced_ = false;
};

// The record is written before the output is muted: a crash in between leaves it recorded, and
// the next run gives it back.
void MacSpeakers::silence() {
    const auto uid = outputs_->defaultOutputUID();
    if (!uid) return;
    switch (outputs_->muteState(*uid)) {
    case MuteState::noSuchOutput: Log::security().info("This computer's output can't be muted"); return;
    case MuteState::serverUnreachable: Log::security().error("Couldn't mute this computer's output"); return;
    case MuteState::muted:
        // Muted by the user or by an earlier call: never ours to unmute.
        return;
    case MuteState::notMuted: break;
    }

    auto uids = record();
    const bool addedHere = std::find(uids.begin(), uids.end(), *uid) == uids.end();
    if (addedHere) {
        uids.push_back(*uid);
        writeRecord(uids);
    }
    if (outputs_->setMuted(true, *uid)) {
        Log::security().info("Muted this computer for the Viewer");
        return;
    }
    if (addedHere) {
        auto rolledBack = record();
        std::erase(rolledBack, *uid);
        writeRecord(std::move(rolledBack));
    }
    Log::security().error("Couldn't mute this computer's output");
}

// Only an output that still reads muted is unmuted: one the user unmuted meanwhile is theirs now,
// and one that is gone stays forgotten. One the sound server could not be asked about stays
// recorded, or a server restart would leave it muted for good.
void MacSpeakers::restore() {
    const auto uids = record();
    std::vector<std::string> kept;
    for (const auto& uid : uids) {
        switch (outputs_->muteState(uid)) {
        case MuteState::muted:
            if (!outputs_->setMuted(false, uid) && serverUnreachable(uid)) kept.push_back(uid);
            break;
        case MuteState::serverUnreachable: kept.push_back(uid); break;
        case MuteState::notMuted:
        case MuteState::noSuchOutput: break;
        }
    }
    if (kept.size() < uids.size()) Log::security().info("Gave this computer back its sound");
    if (!kept.empty()) {
        Log::security().error(
            "Couldn't reach the sound server to give this computer back its sound; "
            "it will be given back once the server is there");
    }
    writeRecord(std::move(kept));
}

void MacSpeakers::restoreLeftovers() {
    if (isSilenced_ || record().empty()) return;
    Log::security().info("Unmuting this computer's outputs a previous run left muted");
    restore();
}

// A new default output while silent is muted too, and the previous one stays muted and recorded:
// the end of the silence gives back both. While not silent, the news may be that the sound server
// is back, with outputs an earlier `restore` could not give back.
void MacSpeakers::defaultOutputChanged() {
    if (isSilenced_) {
        silence();
    } else if (!record().empty()) {
        restore();
    }
}

void MacSpeakers::writeRecord(std::vector<std::string> uids) {
    if (uids.empty()) {
        settings_->remove(recordKey);
    } else {
        settings_->set(recordKey, std::move(uids));
    }
}

bool MacSpeakers::serverUnreachable(const std::string& uid) const {
    return outputs_->muteState(uid) == MuteState::serverUnreachable;
}

}  // namespace

bool hasMutedOutputs(const Settings& settings) { return !recordIn(settings).empty(); }

void restoreLeftoverSound(std::shared_ptr<desktop::SoundOutputs> outputs, std::shared_ptr<Settings> settings) {
    MacSpeakers(std::move(outputs), std::move(settings)).restoreLeftovers();
}

std::shared_ptr<Speakers> makeMacSpeakers(std::shared_ptr<desktop::SoundOutputs> outputs,
                                          std::shared_ptr<Settings> settings, SerialQueue& mainQueue) {
    auto speakers = std::make_shared<MacSpeakers>(outputs, std::move(settings));
    outputs->observeDefaultOutput([weakSpeakers = std::weak_ptr<MacSpeakers>(speakers), &mainQueue] {
        mainQueue.async(whileAlive(weakSpeakers, &MacSpeakers::defaultOutputChanged));
    });
    return speakers;
}

}  // namespace amberglade::app
