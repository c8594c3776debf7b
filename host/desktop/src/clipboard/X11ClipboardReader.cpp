#include "amberglade/desktop/ClipboardReader.h"

#include "amberglade/core/BlockingWorker.h"
#include "clipboard/SelectionRequestor.h"

#include <system_error>

namespace amberglade::desktop {
namespace {

ClipboardCopy failure(std::string problem) {
    ClipboardCopy copy;
    copy.outcome = ClipboardCopy::Outcome::failed;
    copy.problem = std::move(problem);
    return copy;
}

// Reads one at a time on a thread of its own: a read waits there for the owner, and only for as long
// as the deadline allows.
class X11ClipboardReader final : public ClipboardReader {
public:
    explicit X11ClipboardReader(Duration deadline) : reading_(std::make_shared<Reading>(deadline)) {}

    void read(Choice choose, Done done) override {
        try {
            worker_.post("read",
                         [reading = reading_, choose = std::move(choose), done] { done(reading->read(choose)); });
        } catch (const std::system_error& error) {
            done(failure(error.what()));
        }
    }

private:
    // What the reads share, touched on the worker's thread only.
    struct Reading {
        explicit Reading(Duration readDeadline) : deadline(readDeadline) {}

        ClipboardCopy read(const Choice& choose) {
            // The owner's answers come over a real socket, so the deadline counts real time.
            const auto until = std::chrono::steady_clock::now() + deadline;
            if (!requestor || requestor->isBroken()) {
                requestor.reset();
                try {
                    requestor = SelectionRequestor::open();
                } catch (const X11Error& error) {
                    return failure(error.what());
                }
            }
            return requestor->read(choose, until);
        }

        const Duration deadline;
        std::unique_ptr<SelectionRequestor> requestor;
    };

    std::shared_ptr<Reading> reading_;
    // Goes first: the reads still waiting run on and hold what they need.
    BlockingWorker worker_;
};

}  // namespace

std::shared_ptr<ClipboardReader> makeX11ClipboardReader(Duration deadline) {
    return std::make_shared<X11ClipboardReader>(deadline);
}

}  // namespace amberglade::desktop
