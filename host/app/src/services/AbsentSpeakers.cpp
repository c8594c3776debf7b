#include "amberglade/app/Speakers.h"

namespace amberglade::app {
namespace {

class AbsentSpeakers final : public Speakers {
public:
    void setSilenced(bool) override {}
    void silence() override {}
    void restore() override {}
    void restoreLeftovers() override {}
};

}  // namespace

std::shared_ptr<Speakers> makeAbsentSpeakers() { return std::make_shared<AbsentSpeakers>(); }

}  // namespace amberglade::app
