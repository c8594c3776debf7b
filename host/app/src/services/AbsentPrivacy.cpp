#include "amberglade/app/Privacy.h"
#include "amberglade/app/Speakers.h"

namespace amberglade::app {
namespace {

class AbsentCurtain final : public PrivacyCurtain {
public:
    std::set<std::uint32_t> lower(const std::optional<std::string>&) override { return {}; }
    void reveal() override {}
    void lift() override {}
    bool isDown() const override { return false; }
};

class AbsentInputBlock final : public LocalInputBlock {
public:
    bool start() override { return false; }
    void stop() override {}
};

class AbsentSpeakers final : public Speakers {
public:
    void setSilenced(bool) override {}
    void silence() override {}
    void restore() override {}
    void restoreLeftovers() override {}
};

}  // namespace

std::shared_ptr<PrivacyCurtain> makeAbsentCurtain() { return std::make_shared<AbsentCurtain>(); }
std::shared_ptr<LocalInputBlock> makeAbsentInputBlock() { return std::make_shared<AbsentInputBlock>(); }
std::shared_ptr<Speakers> makeAbsentSpeakers() { return std::make_shared<AbsentSpeakers>(); }

}  // namespace amberglade::app
