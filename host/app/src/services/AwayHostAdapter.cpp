#include "amberglade/app/Away.h"
#include "amberglade/away/AwayHost.h"
#include "amberglade/away/Rendezvous.h"

namespace amberglade::app {
namespace {

class AwayHostAdapter final : public Away {
public:
    explicit AwayHostAdapter(std::shared_ptr<away::AwayHost> host) : host_(std::move(host)) {}

    void start() override { host_->start(); }
    void stop() override { host_->stop(); }
    std::optional<connectivity::PathKind> path(std::uint16_t loopbackPort) override {
        return host_->path(loopbackPort);
    }

private:
    std::shared_ptr<away::AwayHost> host_;
};

class AwayHostMaker final : public AwayMaker {
public:
    explicit AwayHostMaker(away::Rendezvous rendezvous) : rendezvous_(std::move(rendezvous)) {}

    std::shared_ptr<Away> make(identity::DeviceIdentity identity, std::uint16_t listenerPort,
                               AwayEvents events) override {
        away::AwayHost::Callbacks callbacks{std::move(events.isPaired), std::move(events.stateChanged),
                                            std::move(events.pathFound), std::move(events.viewerRestarted),
                                            std::move(events.log)};
        return std::make_shared<AwayHostAdapter>(
            away::AwayHost::make(std::move(identity), listenerPort, rendezvous_, std::move(callbacks)));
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
