#include "amberglade/app/Away.h"
#include "amberglade/away/AwayHost.h"
#include "amberglade/away/Rendezvous.h"

namespace amberglade::app {
namespace {

AwayState stateOf(away::AwayHost::State state) {
    switch (state) {
    case away::AwayHost::State::off: return AwayState::off;
    case away::AwayHost::State::connecting: return AwayState::connecting;
    case away::AwayHost::State::online: return AwayState::online;
    case away::AwayHost::State::offline: return AwayState::offline;
    }
    return AwayState::off;
}

AwayPath pathOf(away::AwayHost::Path path) {
    return path == away::AwayHost::Path::direct ? AwayPath::direct : AwayPath::relayed;
}

class AwayHostAdapter final : public Away {
public:
    explicit AwayHostAdapter(std::shared_ptr<away::AwayHost> host) : host_(std::move(host)) {}

    void start() override { host_->start(); }
    void stop() override { host_->stop(); }
    std::optional<AwayPath> path(std::uint16_t loopbackPort) override {
        const auto path = host_->path(loopbackPort);
        if (!path) return std::nullopt;
        return pathOf(*path);
    }

private:
    std::shared_ptr<away::AwayHost> host_;
};

class AwayHostMaker final : public AwayMaker {
public:
    explicit AwayHostMaker(away::Rendezvous rendezvous) : rendezvous_(std::move(rendezvous)) {}

    std::shared_ptr<Away> make(identity::DeviceIdentity identity, std::uint16_t listenerPort,
                               AwayEvents events) override {
        away::AwayHost::Callbacks callbacks{
            std::move(events.isPaired),
            [stateChanged = std::move(events.stateChanged)](away::AwayHost::State state) {
                stateChanged(stateOf(state));
            },
            [pathFound = std::move(events.pathFound)](std::uint16_t port, away::AwayHost::Path path,
                                                      const std::string& detail) {
                pathFound(port, pathOf(path), detail);
            },
            std::move(events.viewerRestarted),
            std::move(events.log),
        };
        return std::make_shared<AwayHostAdapter>(away::AwayHost::make(
            std::move(identity), listenerPort, rendezvous_, std::move(callbacks)));
    }

private:
    away::Rendezvous rendezvous_;
};

}  // namespace

std::shared_ptr<AwayMaker> makeAwayHostMaker() {
    const auto& rendezvous = away::Rendezvous::production();
    if (!rendezvous) return nullptr;
    return std::make_shared<AwayHostMaker>(*rendezvous);
}

}  // namespace amberglade::app
