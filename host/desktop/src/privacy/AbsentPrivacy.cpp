#include "amberglade/desktop/LocalInputBlock.h"
#include "amberglade/desktop/PrivacyCurtain.h"

namespace amberglade::desktop {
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

}  // namespace

std::unique_ptr<PrivacyCurtain> makeAbsentCurtain() { return std::make_unique<AbsentCurtain>(); }
std::unique_ptr<LocalInputBlock> makeAbsentInputBlock() { return std::make_unique<AbsentInputBlock>(); }

}  // namespace amberglade::desktop
